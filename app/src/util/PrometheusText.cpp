#include "util/PrometheusText.h"

#include <cstring>

namespace util {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

void PrometheusText::Family(const char* name, Type type, const char* help) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
  out_.append(type == Type::kCounter ? " counter\n" : " gauge\n");
}

void PrometheusText::Head(const char* name, const std::string& labels, const char* label, const char* label_value) {
  out_.append(name);
  if (!labels.empty() || label != nullptr) {
    out_.push_back('{');
    out_.append(labels);
    if (label != nullptr) {
      if (!labels.empty()) out_.push_back(',');
      // Only the collector's own constant values come this way: no escaping needed.
      out_.append(label).append("=\"").append(label_value).push_back('"');
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
}

void PrometheusText::Sample(const char* name, const std::string& labels, int64_t value) {
  Head(name, labels, nullptr, nullptr);
  AppendInteger(value);
  out_.push_back('\n');
}

void PrometheusText::Sample(const char* name, const std::string& labels, const char* label,
                            const char* label_value, int64_t value) {
  Head(name, labels, label, label_value);
  AppendInteger(value);
  out_.push_back('\n');
}

void PrometheusText::SampleFixed(const char* name, const std::string& labels, const char* label,
                                 const char* label_value, int64_t scaled, int decimals) {
  Head(name, labels, label, label_value);
  AppendFixed(scaled, decimals);
  out_.push_back('\n');
}

void PrometheusText::AppendInteger(int64_t value) {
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
  out_.append(p, static_cast<size_t>(end - p));
}

void PrometheusText::AppendFixed(int64_t scaled, int decimals) {
  int64_t unit = 1;
  for (int i = 0; i < decimals; ++i) unit *= 10;
  if (scaled < 0) {
    out_.push_back('-');
    scaled = -scaled;
  }
  AppendInteger(scaled / unit);
  const int64_t fraction = scaled % unit;
  if (fraction != 0) {
    char text[4];
    int64_t rest = fraction;
    for (int i = decimals - 1; i >= 0; --i) {
      text[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    int length = decimals;
    while (length > 0 && text[length - 1] == '0') --length;
    out_.push_back('.');
    out_.append(text, static_cast<size_t>(length));
  }
}

void PrometheusText::AddLabel(std::string& labels, const char* name, const std::string& value) {
  if (!labels.empty()) labels.push_back(',');
  labels.append(name).append("=\"");
  AppendEscaped(labels, value);
  labels.push_back('"');
}

void PrometheusText::AppendEscaped(std::string& out, const std::string& value) {
  for (const char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

bool PrometheusText::IsMetricName(const std::string& name) {
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  for (const char c : name) {
    if (!IsNameChar(c) && c != ':') return false;
  }
  return true;
}

bool PrometheusText::IsLabelName(const std::string& name) {
  if (name.empty() || !IsNameStart(name[0]) || name.compare(0, 2, "__") == 0) return false;
  for (const char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

}  // namespace util
