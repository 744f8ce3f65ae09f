/*
 * Grows the buffer, writes family headings and numbers outside 0..999, and escapes label values.
 * Family keeps the name that the header's sample methods copy into each line, so it must be called
 * before the first sample.
 */
#include "util/PrometheusText.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace util {

PrometheusText::PrometheusText(std::size_t expected_bytes) { Grow(expected_bytes); }

PrometheusText::~PrometheusText() { std::free(buffer_); }

void PrometheusText::Grow(std::size_t bytes) {
  // At least doubling keeps repeated appends cheap: capacity 4096, length 4000 and 200 more bytes
  // give 8192, not 4200.
  const std::size_t capacity = std::max({capacity_ * 2, length_ + bytes, std::size_t{64}});
  // Nothing written yet: nothing for realloc to copy.
  if (length_ == 0) {
    std::free(buffer_);
    // Cleared before the allocation, so that a throw below leaves the destructor no freed pointer.
    buffer_ = nullptr;
    capacity_ = 0;
  }
  char* grown = static_cast<char*>(std::realloc(buffer_, capacity));
  if (grown == nullptr) {
    throw std::bad_alloc();
  }
  buffer_ = grown;
  capacity_ = capacity;
}

void PrometheusText::Family(std::string_view name, Type type, std::string_view help) {
  name_.assign(name.data(), name.size()).push_back('{');
  // The fixed text takes at most 25 bytes, within the 32, so the unchecked Put calls fit.
  Reserve(2 * name.size() + help.size() + 32);
  Put("# HELP ");
  Put(name);
  Put(" ");
  Put(help);
  Put("\n# TYPE ");
  Put(name);
  Put(type == Type::kCounter ? std::string_view(" counter\n") : std::string_view(" gauge\n"));
}

char* PrometheusText::WriteLargeInteger(char* p, int64_t value) {
  // Filled from the back, lowest digit first; 19 digits and a sign need 20 bytes.
  char digits[24];
  char* end = digits + sizeof digits;
  char* first = end;
  // Through the unsigned type: the most negative value has no positive twin.
  uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--first = '-';
  return Copy(p, std::string_view(first, static_cast<std::size_t>(end - first)));
}

void PrometheusText::AddLabel(std::string& labels, std::string_view name, std::string_view value) {
  if (!labels.empty()) labels.push_back(',');
  labels.append(name.data(), name.size()).append("=\"");
  for (const char c : value) {
    switch (c) {
      case '\\':
        labels.append("\\\\");
        break;
      case '"':
        labels.append("\\\"");
        break;
      case '\n':
        labels.append("\\n");
        break;
      default:
        labels.push_back(c);
    }
  }
  labels.push_back('"');
}

}  // namespace util
