#pragma once
// The benchmark programs' command lines: "--name value" pairs, one table of
// options per program, each naming the field its value goes to. An unknown
// option, one without its value and a value that is not wholly a number of
// the field's type (a sign on an unsigned field, trailing text, too large)
// are faults that the program shows with its usage.

#include <boost/optional.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "util/Decimal.h"

namespace bench {

struct Option {
  const char* name;                              // "--frames"
  std::function<bool(const std::string&)> set;  // false: not a value of this option
};

// Whole text as a number of type Number; false (and *out untouched) when it is not.
// Whole numbers follow the project's decimal rule (util::ParseDecimal: digits only,
// so no "-1" that wraps around); a signed field may have a minus in front.
template <typename Number>
bool ParseNumber(const std::string& text, Number* out) {
  static_assert(std::is_arithmetic<Number>::value, "numbers only");
  // ParseDecimal and strtod take blanks around the value; a command-line value has none.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
      std::isspace(static_cast<unsigned char>(text.back()))) {
    return false;
  }
  if constexpr (std::is_floating_point<Number>::value) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size()) {
      return false;
    }
    *out = static_cast<Number>(value);
    return true;
  } else {
    static_assert(std::is_unsigned<Number>::value || sizeof(Number) < sizeof(long long),
                  "a signed field narrower than long long");
    const bool negative = std::is_signed<Number>::value && text[0] == '-';
    if (negative && (text.size() < 2 || !std::isdigit(static_cast<unsigned char>(text[1])))) {
      return false;
    }
    const boost::optional<unsigned long long> magnitude = util::ParseDecimal(negative ? text.substr(1) : text);
    const unsigned long long largest =
        static_cast<unsigned long long>(std::numeric_limits<Number>::max()) + (negative ? 1 : 0);
    if (!magnitude || *magnitude > largest) {
      return false;
    }
    *out = negative ? static_cast<Number>(-static_cast<long long>(*magnitude)) : static_cast<Number>(*magnitude);
    return true;
  }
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
        break;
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
