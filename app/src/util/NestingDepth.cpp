#include "util/NestingDepth.h"

namespace util {

namespace {

// Counts levels as they open and close; false once one opens beyond the limit.
class Levels {
 public:
  explicit Levels(std::size_t limit) : limit_(limit) {}
  bool Open() { return ++depth_ <= limit_; }
  // A close without an open is the parser's error to report.
  void Close() {
    if (depth_ > 0) {
      --depth_;
    }
  }

 private:
  const std::size_t limit_;
  std::size_t depth_ = 0;
};

bool JsonNestsWithin(const std::string& text, std::size_t limit) {
  Levels levels(limit);
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    switch (text[i]) {
      case '[':
      case '{':
        if (!levels.Open()) {
          return false;
        }
        break;
      case ']':
      case '}':
        levels.Close();
        break;
      case '"':
        // To the closing quote; a backslash takes the next byte with it.
        for (++i; i < size && text[i] != '"'; ++i) {
          if (text[i] == '\\') {
            ++i;
          }
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// rapidxml's character classes.
bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsElementNameChar(char c) { return c != '\0' && !IsXmlBlank(c) && c != '/' && c != '>' && c != '?'; }
bool IsAttributeNameChar(char c) { return IsElementNameChar(c) && c != '<' && c != '=' && c != '!'; }

// Reads XML markup from one '<' to the next as rapidxml does.
class XmlScan {
 public:
  XmlScan(const std::string& text, std::size_t limit) : text_(text), levels_(limit) {}

  bool NestsWithin() {
    while ((at_ = text_.find('<', at_)) != std::string::npos) {
      switch (Markup()) {
        case Result::kGoOn:
          break;
        case Result::kTooDeep:
          return false;
        case Result::kReaderStops:
          return true;
      }
    }
    return true;
  }

 private:
  enum class Result { kGoOn, kTooDeep, kReaderStops };

  char At(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  bool StartsWith(std::size_t i, const char* word) const {
    return text_.compare(i, std::char_traits<char>::length(word), word) == 0;
  }

  // Past the next end, searched from i; the reader stops where there is none.
  Result SkipPast(std::size_t i, const char* end) {
    const std::size_t found = text_.find(end, i);
    if (found == std::string::npos) {
      return Result::kReaderStops;
    }
    at_ = found + std::char_traits<char>::length(end);
    return Result::kGoOn;
  }

  // at_ is on a '<'.
  Result Markup() {
    if (StartsWith(at_, "<!--")) {
      return SkipPast(at_ + 4, "-->");
    }
    if (StartsWith(at_, "<![CDATA[")) {
      return SkipPast(at_ + 9, "]]>");
    }
    if (StartsWith(at_, "<?")) {
      return SkipPast(at_ + 2, "?>");
    }
    if (StartsWith(at_, "<!DOCTYPE") && IsXmlBlank(At(at_ + 9))) {
      return Doctype(at_ + 10);
    }
    if (StartsWith(at_, "<!")) {
      return SkipPast(at_ + 2, ">");
    }
    if (StartsWith(at_, "</")) {
      levels_.Close();
      return SkipPast(at_ + 2, ">");
    }
    return StartTag(at_ + 1);
  }

  // To its '>'; a '[' starts a section skipped to its matching ']', nested ones included.
  Result Doctype(std::size_t i) {
    for (; At(i) != '>'; ++i) {
      if (At(i) == '\0') {
        return Result::kReaderStops;
      }
      if (At(i) == '[') {
        for (std::size_t open = 1; open > 0;) {
          const char c = At(++i);
          if (c == '\0') {
            return Result::kReaderStops;
          }
          open += c == '[' ? 1 : 0;
          open -= c == ']' ? 1 : 0;
        }
      }
    }
    at_ = i + 1;
    return Result::kGoOn;
  }

  // The name, attributes with quoted values, then ">" (a level that stays open) or
  // "/>" (a level that closes at once).
  Result StartTag(std::size_t i) {
    const std::size_t name = i;
    while (IsElementNameChar(At(i))) {
      ++i;
    }
    if (i == name) {
      return Result::kReaderStops;
    }
    i = SkipBlanks(i);
    while (IsAttributeNameChar(At(i))) {
      while (IsAttributeNameChar(At(i))) {
        ++i;
      }
      i = SkipBlanks(i);
      if (At(i) != '=') {
        return Result::kReaderStops;
      }
      i = SkipBlanks(i + 1);
      const char quote = At(i);
      if (quote != '"' && quote != '\'') {
        return Result::kReaderStops;
      }
      // The reader stops at a NUL inside the value as at the end of the text.
      for (++i; At(i) != quote; ++i) {
        if (At(i) == '\0') {
          return Result::kReaderStops;
        }
      }
      i = SkipBlanks(i + 1);
    }
    const bool empty = At(i) == '/' && At(i + 1) == '>';
    if (!empty && At(i) != '>') {
      return Result::kReaderStops;
    }
    at_ = i + (empty ? 2 : 1);
    if (!levels_.Open()) {
      return Result::kTooDeep;
    }
    if (empty) {
      levels_.Close();
    }
    return Result::kGoOn;
  }

  std::size_t SkipBlanks(std::size_t i) const {
    while (IsXmlBlank(At(i))) {
      ++i;
    }
    return i;
  }

  const std::string& text_;
  Levels levels_;
  std::size_t at_ = 0;
};

}  // namespace

bool NestsWithin(const std::string& text, Notation notation, std::size_t limit) {
  return notation == Notation::kJson ? JsonNestsWithin(text, limit) : XmlScan(text, limit).NestsWithin();
}

std::string TooDeeplyNested(std::size_t limit) { return "nested more than " + std::to_string(limit) + " levels deep"; }

}  // namespace util
