#pragma once
// Writer of the Prometheus text exposition format, version 0.0.4: families of
// samples, each introduced by its HELP and TYPE lines, label values escaped.
//
// Built for one scrape of several thousand samples: it appends to one string,
// formats numbers itself (no locale, no printf) and takes label sets that the
// caller escaped once and reuses for every family.

#include <cstdint>
#include <string>

namespace util {

class PrometheusText {
 public:
  enum class Type { kCounter, kGauge };

  explicit PrometheusText(std::string& out) : out_(out) {}

  // "# HELP name help" and "# TYPE name counter|gauge". Every sample of the family
  // must follow before the next family begins. help must not hold a newline or a
  // backslash.
  void Family(const char* name, Type type, const char* help);

  // "name{labels} value": labels is a label set built by AddLabel (may be empty).
  void Sample(const char* name, const std::string& labels, int64_t value);
  // The same with one more label after labels.
  void Sample(const char* name, const std::string& labels, const char* label, const char* label_value,
              int64_t value);
  // A value given in units of 10^-decimals (decimals 1..3): 215 and 1 give 21.5.
  void SampleFixed(const char* name, const std::string& labels, const char* label, const char* label_value,
                   int64_t scaled, int decimals);

  // Appends name="value" to a label set (with a comma when it is not empty); the
  // value is escaped: backslash, double quote and line feed.
  static void AddLabel(std::string& labels, const char* name, const std::string& value);
  static void AppendEscaped(std::string& out, const std::string& value);

  // Names as Prometheus accepts them: metric names [a-zA-Z_:][a-zA-Z0-9_:]*,
  // label names [a-zA-Z_][a-zA-Z0-9_]* and not starting with "__".
  static bool IsMetricName(const std::string& name);
  static bool IsLabelName(const std::string& name);

 private:
  void Head(const char* name, const std::string& labels, const char* label, const char* label_value);
  void AppendInteger(int64_t value);
  void AppendFixed(int64_t scaled, int decimals);

  std::string& out_;
};

}  // namespace util
