#include "util/PrometheusText.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace util {

PrometheusText::PrometheusText(std::string& out, std::size_t expected_bytes) : out_(out) { Grow(expected_bytes); }

PrometheusText::~PrometheusText() {
  out_.append(buffer_, length_);
  std::free(buffer_);
}

void PrometheusText::Grow(std::size_t bytes) {
  const std::size_t capacity = std::max(capacity_ * 2, length_ + bytes);
  char* grown = static_cast<char*>(std::realloc(buffer_, capacity));
  if (grown == nullptr) {
    throw std::bad_alloc();
  }
  buffer_ = grown;
  capacity_ = capacity;
}

void PrometheusText::Family(std::string_view name, Type type, std::string_view help) {
  name_.assign(name.data(), name.size());
  Reserve(2 * name.size() + help.size() + 32);
  Put("# HELP ");
  Put(name);
  Put(' ');
  Put(help);
  Put("\n# TYPE ");
  Put(name);
  Put(type == Type::kCounter ? std::string_view(" counter\n") : std::string_view(" gauge\n"));
}

void PrometheusText::AppendLargeInteger(int64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  // Through the unsigned type: the most negative value has no positive twin.
  uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  Put(std::string_view(p, static_cast<std::size_t>(end - p)));
}

void PrometheusText::AppendFixed(int64_t scaled, int decimals) {
  static const int64_t kUnits[] = {1, 10, 100, 1000};
  const int64_t unit = kUnits[decimals];
  if (scaled < 0) {
    Put('-');
    scaled = -scaled;
  }
  AppendInteger(scaled / unit);
  int64_t rest = scaled % unit;
  if (rest != 0) {
    char text[4];
    for (int i = decimals - 1; i >= 0; --i) {
      text[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    int length = decimals;
    while (length > 0 && text[length - 1] == '0') --length;
    Put('.');
    Put(std::string_view(text, static_cast<std::size_t>(length)));
  }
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
