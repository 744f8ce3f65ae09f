#pragma once
// The benchmark programs' command lines: "--name value" pairs, one table of
// options per program, each naming the field its value goes to. An unknown
// option, one without its value and a value that is not wholly a number of
// the field's type (a sign on an unsigned field, trailing text, too large)
// are faults that the program shows with its usage.

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

struct Option {
  const char* name;                              // "--frames"
  std::function<bool(const std::string&)> set;  // false: not a value of this option
};

// Whole text as a number of type Number; false (and *out untouched) when it is not.
template <typename Number>
bool ParseNumber(const std::string& text, Number* out) {
  static_assert(std::is_arithmetic<Number>::value, "numbers only");
  // strto* skip leading blanks and read "-1" as a huge unsigned value.
  if (text.empty() || text[0] == ' ' || text[0] == '\t' || text[0] == '+' ||
      (std::is_unsigned<Number>::value && text[0] == '-')) {
    return false;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  Number value{};
  if (std::is_floating_point<Number>::value) {
    value = static_cast<Number>(std::strtod(begin, &end));
  } else if (std::is_signed<Number>::value) {
    const long long wide = std::strtoll(begin, &end, 10);
    if (wide < static_cast<long long>(std::numeric_limits<Number>::min()) ||
        wide > static_cast<long long>(std::numeric_limits<Number>::max())) {
      return false;
    }
    value = static_cast<Number>(wide);
  } else {
    const unsigned long long wide = std::strtoull(begin, &end, 10);
    if (wide > static_cast<unsigned long long>(std::numeric_limits<Number>::max())) {
      return false;
    }
    value = static_cast<Number>(wide);
  }
  if (errno != 0 || end != begin + text.size()) {
    return false;
  }
  *out = value;
  return true;
}

template <typename Number>
Option NumberOption(const char* name, Number* target) {
  return {name, [target](const std::string& text) { return ParseNumber(text, target); }};
}

inline Option TextOption(const char* name, std::string* target) {
  return {name, [target](const std::string& text) {
            *target = text;
            return true;
          }};
}

// Takes argv[1..argc-1] as option and value pairs. Empty when every one was
// taken, else the first fault.
inline std::string ParseOptions(int argc, char** argv, const std::vector<Option>& options) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    const Option* option = nullptr;
    for (const Option& candidate : options) {
      if (name == candidate.name) {
        option = &candidate;
      }
    }
    if (option == nullptr) {
      return "unknown option " + name;
    }
    if (i + 1 >= argc) {
      return name + " needs a value";
    }
    if (!option->set(argv[i + 1])) {
      return "bad value for " + name;
    }
  }
  return std::string();
}

}  // namespace bench
