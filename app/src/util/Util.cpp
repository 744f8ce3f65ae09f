#include "util/Util.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iomanip>
#include <locale>
#include <sstream>

namespace util {

namespace pt = boost::posix_time;

std::string* StripString(std::string* str, char c) {
  if (str == nullptr || str->empty()) {
    return str;
  }
  auto first = str->find_first_not_of(c);
  if (first == std::string::npos) {
    str->clear();
    return str;
  }
  auto last = str->find_last_not_of(c);
  *str = str->substr(first, last - first + 1);
  return str;
}

std::string ToHexString(int value, int width) {
  std::ostringstream out;
  out << std::hex << std::setw(width) << std::setfill('0') << static_cast<uint32_t>(value);
  return out.str();
}

int64_t PTimeToTimeT(const pt::ptime& t) {
  if (t.is_special()) {
    return 0;
  }
  static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  // Whole seconds, truncated toward zero, in 64 bits so that times past 2038 stay right.
  const pt::time_duration diff = t - epoch;
  const int64_t ticks = diff.ticks();
  return ticks / pt::time_duration::ticks_per_second();
}

pt::ptime StringToPTime(const std::string& s) {
  static const std::locale input_locale(std::locale::classic(),
                                        new pt::time_input_facet("%Y-%m-%d %H:%M:%S"));
  pt::ptime result(boost::date_time::not_a_date_time);
  std::istringstream in(s);
  in.imbue(input_locale);
  try {
    in >> result;
  } catch (...) {
    // The facet reports a mismatch by exception when the stream asks for it;
    // a text that does not match is simply not a time.
    return pt::ptime(boost::date_time::not_a_date_time);
  }
  if (in.fail()) {
    return pt::ptime(boost::date_time::not_a_date_time);
  }
  return result;
}

std::string PTimeToString(const pt::ptime& t) {
  static const std::locale output_locale(std::locale::classic(),
                                         new pt::time_facet("%Y-%m-%d %H:%M:%S.%f"));
  std::ostringstream out;
  out.imbue(output_locale);
  out << t;
  return out.str();
}

}  // namespace util
