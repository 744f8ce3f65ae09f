#pragma once
// Writer of the Prometheus text exposition format, version 0.0.4: families of
// samples, each introduced by its HELP and TYPE lines, label values escaped.
//
// Built for one scrape of several thousand samples at little cost: it writes
// into one growing buffer of its own with plain copies, formats numbers itself
// (no locale, no printf), and takes label sets that the caller escaped once and
// reuses for every family. The answer is sent straight from that buffer, so the
// text is never copied once written.
//
// Threads: one writer belongs to one thread.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace util {

class PrometheusText {
 public:
  enum class Type { kCounter, kGauge };

  explicit PrometheusText(std::size_t expected_bytes = 4096);
  ~PrometheusText();
  PrometheusText(const PrometheusText&) = delete;
  PrometheusText& operator=(const PrometheusText&) = delete;

  // The text written so far.
  const char* data() const { return buffer_; }
  std::size_t size() const { return length_; }
  std::string_view Text() const { return std::string_view(buffer_, length_); }

  // Room for at least bytes more without growing.
  void Reserve(std::size_t bytes) {
    if (capacity_ - length_ < bytes) Grow(bytes);
  }

  // "# HELP name help" and "# TYPE name counter|gauge"; the samples that follow
  // belong to this family until the next one begins. help must not hold a
  // newline or a backslash.
  void Family(std::string_view name, Type type, std::string_view help);

  // "name{labels} value" of the current family: labels is a label set built by
  // AddLabel (may be empty); label and label_value, when label is not empty, one
  // more label whose value needs no escaping (the collector's own words).
  void Sample(std::string_view labels, int64_t value) { Sample(labels, {}, {}, value); }
  void Sample(std::string_view labels, std::string_view label, std::string_view label_value, int64_t value) {
    Reserve(name_.size() + labels.size() + label.size() + label_value.size() + kValueRoom);
    char* p = Head(buffer_ + length_, labels, label, label_value);
    p = WriteInteger(p, value);
    *p++ = '\n';
    length_ = static_cast<std::size_t>(p - buffer_);
  }
  // A value given in units of 10^-decimals (decimals 1..3): 215 and 1 give 21.5.
  void SampleFixed(std::string_view labels, std::string_view label, std::string_view label_value, int64_t scaled,
                   int decimals) {
    Reserve(name_.size() + labels.size() + label.size() + label_value.size() + kValueRoom);
    char* p = Head(buffer_ + length_, labels, label, label_value);
    p = WriteFixed(p, scaled, decimals);
    *p++ = '\n';
    length_ = static_cast<std::size_t>(p - buffer_);
  }

  // Appends name="value" to a label set (with a comma when it is not empty); the
  // value is escaped: backslash, double quote and line feed.
  static void AddLabel(std::string& labels, std::string_view name, std::string_view value);

 private:
  // Braces, comma, equals sign, quotes, blank, the longest number and the newline.
  static constexpr std::size_t kValueRoom = 48;

  // A line is written through a local cursor and its length stored once: a store
  // through a char pointer may alias the members, so writing through buffer_ and
  // length_ would reload both after every character.
  static char* Copy(char* p, std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());  // an empty view may have no data pointer
    return p + text.size();
  }
  char* Head(char* p, std::string_view labels, std::string_view label, std::string_view label_value) const {
    if (labels.empty() && label.empty()) {
      p = Copy(p, std::string_view(name_.data(), name_.size() - 1));  // without the brace
      *p++ = ' ';
      return p;
    }
    p = Copy(p, name_);
    p = Copy(p, labels);
    if (!label.empty()) {
      if (!labels.empty()) *p++ = ',';
      p = Copy(p, label);
      *p++ = '=';
      *p++ = '"';
      p = Copy(p, label_value);
      *p++ = '"';
    }
    *p++ = '}';
    *p++ = ' ';
    return p;
  }
  void Grow(std::size_t bytes);
  void Put(std::string_view text) { length_ = static_cast<std::size_t>(Copy(buffer_ + length_, text) - buffer_); }
  // Most values of a scrape are flags, levels (up to 127) and counts below 1000.
  static char* WriteInteger(char* p, int64_t value) {
    if (value >= 0 && value < 10) {
      *p++ = static_cast<char>('0' + value);
    } else if (value >= 10 && value < 100) {
      *p++ = static_cast<char>('0' + value / 10);
      *p++ = static_cast<char>('0' + value % 10);
    } else if (value >= 100 && value < 1000) {
      *p++ = static_cast<char>('0' + value / 100);
      *p++ = static_cast<char>('0' + value / 10 % 10);
      *p++ = static_cast<char>('0' + value % 10);
    } else {
      p = WriteLargeInteger(p, value);
    }
    return p;
  }
  static char* WriteLargeInteger(char* p, int64_t value);
  // Each number of decimals on its own, so that the divisions are by constants.
  static char* WriteFixed(char* p, int64_t scaled, int decimals) {
    switch (decimals) {
      case 1:
        return WriteFixedIn<10, 1>(p, scaled);
      case 2:
        return WriteFixedIn<100, 2>(p, scaled);
      default:
        return WriteFixedIn<1000, 3>(p, scaled);
    }
  }
  template <int64_t kUnit, int kDecimals>
  static char* WriteFixedIn(char* p, int64_t scaled) {
    if (scaled < 0) {
      *p++ = '-';
      scaled = -scaled;
    }
    p = WriteInteger(p, scaled / kUnit);
    int64_t rest = scaled % kUnit;
    if (rest != 0) {
      // The decimals without trailing zeros.
      int length = kDecimals;
      while (rest % 10 == 0) {
        rest /= 10;
        --length;
      }
      *p++ = '.';
      for (int i = length - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      }
      p += length;
    }
    return p;
  }

  char* buffer_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
  std::string name_;  // of the current family, with the opening brace of its labels
};

}  // namespace util
