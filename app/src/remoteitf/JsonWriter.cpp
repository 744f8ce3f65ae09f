#include "remoteitf/JsonWriter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "util/Utf8.h"

namespace remoteitf {

namespace {

// Which bytes a string cannot carry as they are.
constexpr std::array<bool, 256> EscapedBytes() {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[c] = true;
  escaped['"'] = escaped['/'] = escaped['\\'] = true;
  return escaped;
}
constexpr std::array<bool, 256> kEscaped = EscapedBytes();

// Worst case of one byte in a string: \u00XX.
constexpr std::size_t kMaxEscaped = 6;

char* PutEscape(char* out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  *out++ = '\\';
  switch (c) {
    case '\b': *out++ = 'b'; return out;
    case '\f': *out++ = 'f'; return out;
    case '\n': *out++ = 'n'; return out;
    case '\r': *out++ = 'r'; return out;
    case '\t': *out++ = 't'; return out;
    case '/':
    case '"':
    case '\\': *out++ = static_cast<char>(c); return out;
    default: break;
  }
  *out++ = 'u';
  *out++ = '0';
  *out++ = '0';
  *out++ = kHex[c >> 4];
  *out++ = kHex[c & 0x0F];
  return out;
}

// Whether any of the eight bytes of a word needs escaping or a UTF-8 check (the classic tests for a
// zero byte and for a byte below a bound, which are exact about "any").
bool AnyEscaped(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '/')) |
          has_zero(word ^ (kOnes * '\\')) | (word & kHigh)) != 0;
}

// Keys and values are mostly plain: eight bytes at a time until a word holds a
// byte to escape, then byte by byte.
inline char* PutQuoted(char* out, std::string_view text) {
  *out++ = '"';
  while (text.size() >= sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data(), sizeof(word));
    if (AnyEscaped(word)) break;
    std::memcpy(out, &word, sizeof(word));
    out += sizeof(word);
    text.remove_prefix(sizeof(word));
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kEscaped[c]) {
      out = PutEscape(out, c);
      ++i;
    } else if (c < 0x80) {
      *out++ = text[i++];
    } else if (const std::size_t length = util::Utf8SequenceAt(text, i)) {
      std::memcpy(out, text.data() + i, length);
      out += length;
      i += length;
    } else {
      // A byte that is not UTF-8 would make the whole answer invalid JSON.
      std::memcpy(out, "\\ufffd", 6);
      out += 6;
      ++i;
    }
  }
  *out++ = '"';
  return out;
}

constexpr std::size_t kMaxDigits = 20;

// The decimal digits of value between quotes; digits need no escaping.
char* PutQuotedDigits(char* out, unsigned long long value) {
  char digits[kMaxDigits];
  char* first = digits + sizeof(digits);
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  *out++ = '"';
  for (; first != digits + sizeof(digits); ++first) *out++ = *first;
  *out++ = '"';
  return out;
}

}  // namespace

std::string JsonWriter::Release() {
  text_.resize(size_);
  size_ = 0;
  need_comma_ = false;
  return std::move(text_);
}

void JsonWriter::Reserve(std::size_t bytes) {
  if (text_.size() - size_ < bytes) Grow(bytes);
}

void JsonWriter::Grow(std::size_t bytes) {
  text_.resize(std::max({size_ + bytes, 2 * text_.size(), std::size_t{256}}));
}

void JsonWriter::Key(std::string_view key) {
  char* out = Separated(Room(key.size() * kMaxEscaped + 4));
  out = PutQuoted(out, key);
  *out++ = ':';
  Done(out);
  need_comma_ = false;
}

void JsonWriter::String(std::string_view value) {
  Done(PutQuoted(Separated(Room(value.size() * kMaxEscaped + 3)), value));
  need_comma_ = true;
}

void JsonWriter::Unsigned(unsigned long long value) {
  Done(PutQuotedDigits(Separated(Room(kMaxDigits + 3)), value));
  need_comma_ = true;
}

void JsonWriter::Member(std::string_view key, std::string_view value) {
  char* out = Separated(Room((key.size() + value.size()) * kMaxEscaped + 6));
  out = PutQuoted(out, key);
  *out++ = ':';
  Done(PutQuoted(out, value));
  need_comma_ = true;
}

void JsonWriter::Member(std::string_view key, unsigned long long value) {
  char* out = Separated(Room(key.size() * kMaxEscaped + kMaxDigits + 6));
  out = PutQuoted(out, key);
  *out++ = ':';
  Done(PutQuotedDigits(out, value));
  need_comma_ = true;
}

void JsonWriter::Open(char bracket) {
  char* out = Separated(Room(2));
  *out++ = bracket;
  Done(out);
  need_comma_ = false;
}

void JsonWriter::Close(char bracket) {
  char* out = Room(1);
  *out++ = bracket;
  Done(out);
  need_comma_ = true;
}

}  // namespace remoteitf
