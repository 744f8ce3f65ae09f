#pragma once
// What the box renders as JSON must be UTF-8; names and values from clients, files and
// the bus need not be.

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0 when the
// byte there starts none (overlong forms, surrogates and code points past U+10FFFF
// are not well-formed). An ASCII byte is a sequence of one.
inline std::size_t Utf8SequenceAt(std::string_view text, std::size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  unsigned long cp = lead;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
  } else {
    return 0;  // a continuation byte without a lead, or a lead no sequence has
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0u) != 0x80u) {
      return 0;
    }
    cp = (cp << 6) | (next & 0x3Fu);
  }
  if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// replacement. text comes back as it is when it holds no byte above 0x7F.
inline std::string ReplaceInvalidUtf8(std::string text, const std::string& replacement) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
    ++i;
  }
  if (i == text.size()) {
    return text;
  }
  std::string out(text, 0, i);
  while (i < text.size()) {
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length > 0) {
      out.append(text, i, length);
      i += length;
    } else {
      out += replacement;
      ++i;
    }
  }
  return out;
}

}  // namespace util
