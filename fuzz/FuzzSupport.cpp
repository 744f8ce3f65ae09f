/*
 * Judges rendered JSON by parsing it with a recursive-descent reader, and builds random trees from
 * fuzzer bytes. The reader moves one cursor through the text; the first deviation records a
 * message and a false result travels up through the parse methods to FUZZ_REQUIRE, which aborts.
 * For the round trip, the source tree is first put into the form that valid UTF-8 text can carry,
 * then compared with the parsed one. A parsed node holds data or children but not both, so a tree
 * that fails IsRepresentable cannot pass that comparison.
 */
#include "FuzzSupport.h"

#include <cstdint>

#include "util/Utf8.h"

namespace fuzz {

namespace {

// Each parse method starts with the cursor on the first character of its construct and, on
// success, leaves it just past the last. After a failure the cursor and the output are left
// half-way, so a false result must end the parse.
class StrictJsonReader {
 public:
  explicit StrictJsonReader(const std::string& text) : text_(text) {}

  bool Document(PTree& out) {
    SkipSpace();
    if (!Value(out, 0)) {
      return false;
    }
    // Value skips no surrounding whitespace itself. "1 \n" passes here, while "1 2" stops at
    // offset 2 and is refused.
    SkipSpace();
    return pos_ == text_.size() || Error("text after the value");
  }

  const std::string& Message() const { return error_; }

 private:
  // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 201 nested
  // arrays are accepted and a 202nd is refused.
  static constexpr int kMaxDepth = 200;

  bool Error(const std::string& what) {
    // The innermost failure reports first; later calls must not overwrite its offset.
    if (error_.empty()) {
      error_ = what + " at offset " + std::to_string(pos_);
    }
    return false;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Unsigned, because bytes from 0x80 up could be negative as char and break isdigit and the range
  // tests. Callers check AtEnd first.
  unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }
  bool Expect(char c) {
    if (AtEnd() || text_[pos_] != c) {
      return Error(std::string("expected '") + c + "'");
    }
    ++pos_;
    return true;
  }

  bool Value(PTree& out, int depth) {
    if (depth > kMaxDepth) {
      return Error("nested too deeply");
    }
    if (AtEnd()) {
      return Error("value missing");
    }
    switch (Peek()) {
      case '{':
        return Object(out, depth);
      case '[':
        return Array(out, depth);
      case '"': {
        std::string value;
        if (!String(value)) {
          return false;
        }
        out.data() = value;
        return true;
      }
      case 't':
        return Literal("true", out);
      case 'f':
        return Literal("false", out);
      case 'n':
        return Literal("null", out);
      default:
        return Number(out);
    }
  }

  bool Literal(const char* word, PTree& out) {
    const std::string expected(word);
    // compare clamps at the end of the text, so a cut-off word simply differs. The word is stored
    // as text, which makes true and "true" read back alike.
    if (text_.compare(pos_, expected.size(), expected) != 0) {
      return Error("unknown literal");
    }
    pos_ += expected.size();
    out.data() = expected;
    return true;
  }

  bool Number(PTree& out) {
    const size_t start = pos_;
    if (!AtEnd() && Peek() == '-') ++pos_;
    if (AtEnd() || !isdigit(Peek())) return Error("bad number");
    // A leading zero ends the integer part: in "01" the cursor stops at the 1, which the caller
    // then rejects.
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && isdigit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd() || !isdigit(Peek())) return Error("bad fraction");
      while (!AtEnd() && isdigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || !isdigit(Peek())) return Error("bad exponent");
      while (!AtEnd() && isdigit(Peek())) ++pos_;
    }
    out.data() = text_.substr(start, pos_ - start);
    return true;
  }

  bool Object(PTree& out, int depth) {
    ++pos_;
    SkipSpace();
    // An empty object leaves the node untouched, so {}, [] and "" all give the same empty tree.
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      std::string key;
      // Also catches a trailing comma, since the loop comes back here expecting another key.
      if (AtEnd() || Peek() != '"') return Error("object key missing");
      if (!String(key)) return false;
      SkipSpace();
      if (!Expect(':')) return false;
      SkipSpace();
      PTree child;
      if (!Value(child, depth + 1)) return false;
      // push_back keeps order and duplicate keys, and takes a key with dots literally instead of
      // as a path.
      out.push_back(std::make_pair(key, std::move(child)));
      SkipSpace();
      if (!AtEnd() && Peek() == ',') {
        ++pos_;
        continue;
      }
      return Expect('}');
    }
  }

  bool Array(PTree& out, int depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      PTree child;
      if (!Value(child, depth + 1)) return false;
      out.push_back(std::make_pair(std::string(), std::move(child)));
      SkipSpace();
      if (!AtEnd() && Peek() == ',') {
        ++pos_;
        continue;
      }
      return Expect(']');
    }
  }

  bool Hex4(uint32_t& value) {
    if (pos_ + 4 > text_.size()) return Error("short \\u escape");
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
      else return Error("bad \\u escape");
    }
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which String ensures. For example,
  // 0x20AC becomes E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One UTF-8 sequence copied as it stands; overlong forms, surrogates and code
  // points past U+10FFFF are refused.
  bool Utf8Sequence(std::string& out) {
    const unsigned char lead = Peek();
    int length = 0;
    uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, so two-byte sequences need no minimum check
    // below.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return Error("invalid UTF-8 lead byte");
    }
    if (pos_ + static_cast<size_t>(length) > text_.size()) return Error("UTF-8 sequence cut short");
    for (int i = 1; i < length; ++i) {
      const unsigned char next = static_cast<unsigned char>(text_[pos_ + static_cast<size_t>(i)]);
      if ((next & 0xC0) != 0x80) return Error("invalid UTF-8 continuation");
      cp = (cp << 6) | (next & 0x3F);
    }
    // Examples refused here: E0 80 AF gives 0x2F (overlong), ED A0 80 gives 0xD800 (surrogate), F4
    // 90 80 80 gives 0x110000 (too large).
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return Error("overlong or out-of-range UTF-8");
    }
    out.append(text_, pos_, static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    return true;
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (AtEnd()) return Error("unterminated string");
      const unsigned char c = Peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Error("control character in a string");
      // Must come before the cursor moves: Utf8Sequence reads the lead byte at the cursor and
      // advances by itself.
      if (c >= 0x80) {
        if (!Utf8Sequence(out)) return false;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (AtEnd()) return Error("escape cut short");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (text_.compare(pos_, 2, "\\u") != 0) return Error("lone high surrogate");
            pos_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Error("bad low surrogate");
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Error("lone low surrogate");
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Error("unknown escape");
      }
    }
  }

  const std::string& text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

bool ParseStrictJson(const std::string& text, PTree& out, std::string& error) {
  StrictJsonReader reader(text);
  // Clears earlier content, as the reader only appends children. On failure out may hold a partial
  // tree.
  out = PTree();
  const bool ok = reader.Document(out);
  error = reader.Message();
  return ok;
}

void RequireValidJson(const std::string& rendered) {
  PTree parsed;
  std::string error;
  // The macro evaluates the detail only after the condition has failed, so error is already filled
  // in.
  FUZZ_REQUIRE(ParseStrictJson(rendered, parsed, error), error + " in " + rendered.substr(0, 400));
}

namespace {

// tree as it reads back from JSON: bytes that are not UTF-8 become U+FFFD.
PTree AsUtf8(const PTree& tree) {
  PTree out(util::ReplaceInvalidUtf8(tree.data(), "\xEF\xBF\xBD"));
  for (const auto& child : tree) {
    // Keys need the replacement too, because tree equality compares keys, data and child order.
    out.push_back(std::make_pair(util::ReplaceInvalidUtf8(child.first, "\xEF\xBF\xBD"), AsUtf8(child.second)));
  }
  return out;
}

}  // namespace

void RequireJsonRoundTrip(const PTree& tree, const std::string& rendered) {
  PTree parsed;
  std::string error;
  FUZZ_REQUIRE(ParseStrictJson(rendered, parsed, error), error + " in " + rendered.substr(0, 400));
  // Catches what validity alone would miss, such as lost or reordered children and wrongly escaped
  // strings.
  FUZZ_REQUIRE(parsed == AsUtf8(tree), "the rendering reads back differently: " + rendered.substr(0, 400));
}

bool IsRepresentable(const PTree& tree) {
  // empty() on a tree asks about children, not data.
  if (!tree.empty() && !tree.data().empty()) {
    return false;
  }
  for (const auto& child : tree) {
    if (!IsRepresentable(child.second)) {
      return false;
    }
  }
  return true;
}

PTree ConsumeTree(FuzzedDataProvider& input, int depth) {
  PTree tree;
  const uint8_t kind = input.ConsumeIntegral<uint8_t>();
  // Of 256 kinds, 96 give a leaf, 96 an object and 64 an array. Exhausted input yields 0, hence a
  // leaf.
  if (depth <= 0 || kind < 96) {
    tree.data() = input.ConsumeRandomLengthString(64);
    return tree;
  }
  const bool array = kind >= 192;
  const size_t children = input.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < children && input.remaining_bytes() > 0; ++i) {
    // Drawn in its own statement: argument evaluation order is unspecified, so drawing it inside
    // make_pair could let the same input build different trees.
    std::string key = array ? std::string() : input.ConsumeRandomLengthString(16);
    tree.push_back(std::make_pair(std::move(key), ConsumeTree(input, depth - 1)));
  }
  return tree;
}

}  // namespace fuzz
