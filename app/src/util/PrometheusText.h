#pragma once
// Writer of the Prometheus text exposition format, version 0.0.4: families of
// samples, each introduced by its HELP and TYPE lines, label values escaped.
//
// Built for one scrape of several thousand samples at little cost: it writes
// into one growing buffer with plain copies, formats numbers itself (no locale,
// no printf), and takes label sets that the caller escaped once and reuses for
// every family. The text goes to the caller's string when the writer ends.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace util {

class PrometheusText {
 public:
  enum class Type { kCounter, kGauge };

  // The text is appended to out when the writer is destroyed.
  explicit PrometheusText(std::string& out, std::size_t expected_bytes = 4096);
  ~PrometheusText();
  PrometheusText(const PrometheusText&) = delete;
  PrometheusText& operator=(const PrometheusText&) = delete;

  // "# HELP name help" and "# TYPE name counter|gauge"; the samples that follow
  // belong to this family until the next one begins. help must not hold a
  // newline or a backslash.
  void Family(std::string_view name, Type type, std::string_view help);

  // "name{labels} value" of the current family: labels is a label set built by
  // AddLabel (may be empty); label and label_value, when label is not empty, one
  // more label whose value needs no escaping (the collector's own words).
  void Sample(std::string_view labels, int64_t value) { Sample(labels, {}, {}, value); }
  void Sample(std::string_view labels, std::string_view label, std::string_view label_value, int64_t value) {
    Head(labels, label, label_value);
    AppendInteger(value);
    Put('\n');
  }
  // A value given in units of 10^-decimals (decimals 1..3): 215 and 1 give 21.5.
  void SampleFixed(std::string_view labels, std::string_view label, std::string_view label_value, int64_t scaled,
                   int decimals) {
    Head(labels, label, label_value);
    AppendFixed(scaled, decimals);
    Put('\n');
  }

  // Appends name="value" to a label set (with a comma when it is not empty); the
  // value is escaped: backslash, double quote and line feed.
  static void AddLabel(std::string& labels, std::string_view name, std::string_view value);

 private:
  // Room for one more line of this family with labels of these sizes.
  void Head(std::string_view labels, std::string_view label, std::string_view label_value) {
    Reserve(name_.size() + labels.size() + label.size() + label_value.size() + 48);
    Put(name_);
    if (!labels.empty() || !label.empty()) {
      Put('{');
      Put(labels);
      if (!label.empty()) {
        if (!labels.empty()) Put(',');
        Put(label);
        Put('=');
        Put('"');
        Put(label_value);
        Put('"');
      }
      Put('}');
    }
    Put(' ');
  }
  void Reserve(std::size_t bytes) {
    if (capacity_ - length_ < bytes) Grow(bytes);
  }
  void Grow(std::size_t bytes);
  void Put(char c) { buffer_[length_++] = c; }
  void Put(std::string_view text) {
    if (text.empty()) return;  // an empty view may have no data pointer for memcpy
    std::memcpy(buffer_ + length_, text.data(), text.size());
    length_ += text.size();
  }
  // Most values of a scrape are flags, levels and counts below 1000.
  void AppendInteger(int64_t value) {
    if (value >= 0 && value < 10) {
      Put(static_cast<char>('0' + value));
    } else if (value >= 10 && value < 100) {
      Put(static_cast<char>('0' + value / 10));
      Put(static_cast<char>('0' + value % 10));
    } else {
      AppendLargeInteger(value);
    }
  }
  void AppendLargeInteger(int64_t value);
  void AppendFixed(int64_t scaled, int decimals);

  std::string& out_;
  char* buffer_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
  std::string name_;  // of the current family
};

}  // namespace util
