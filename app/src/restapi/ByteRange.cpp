/*
 * Judges a Range header against a file size, walking one pointer through the text from left to
 * right. Of keeps two results apart: whole for a header to be ignored, and range, filled in only
 * once the header has been read to its end.
 */
#include "restapi/ByteRange.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <limits>

namespace restapi {

namespace {

// Reads the digits at text into value; false when there are none or they overflow.
bool ReadNumber(const char*& text, std::uint64_t& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!std::isdigit(static_cast<unsigned char>(*text))) {
    return false;
  }
  value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    const auto digit = static_cast<std::uint64_t>(*text - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: at
    // 1844674407370955161 a further 5 still fits 64 bits, a further 6 does not.
    if (value > (kMax - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  return true;
}

void SkipBlanks(const char*& text) {
  while (*text == ' ' || *text == '\t') {
    ++text;
  }
}

}  // namespace

ByteRange ByteRange::Of(const char* header, std::uint64_t size) {
  ByteRange whole;
  if (header == nullptr || ::strncasecmp(header, "bytes=", 6) != 0 || std::strchr(header, ',') != nullptr) {
    return whole;
  }
  const char* text = header + 6;
  SkipBlanks(text);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  ByteRange range;
  if (*text == '-') {  // the last n bytes
    ++text;
    if (!ReadNumber(text, last)) {
      return whole;
    }
    SkipBlanks(text);
    if (*text != '\0') {
      return whole;
    }
    if (last == 0 || size == 0) {
      range.kind = Kind::kUnsatisfiable;
      return range;
    }
    range.kind = Kind::kPart;
    // A suffix longer than the file means all of it: "bytes=-500" of 200 bytes gives 0 to 199.
    range.first = size - (last < size ? last : size);
    range.last = size - 1;
    return range;
  }
  if (!ReadNumber(text, first) || *text++ != '-') {
    return whole;
  }
  // Anything but a digit counts as an open end here; the end-of-text check below rejects junk such
  // as "5-x".
  const bool open = !std::isdigit(static_cast<unsigned char>(*text));
  if (!open && !ReadNumber(text, last)) {
    return whole;
  }
  SkipBlanks(text);
  if (*text != '\0' || (!open && last < first)) {
    return whole;
  }
  if (first >= size) {
    range.kind = Kind::kUnsatisfiable;
    return range;
  }
  range.kind = Kind::kPart;
  range.first = first;
  range.last = open || last >= size ? size - 1 : last;
  return range;
}

}  // namespace restapi
