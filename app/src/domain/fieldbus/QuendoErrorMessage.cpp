#include "domain/fieldbus/QuendoErrorMessage.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace domain {

QuendoErrorMessage::QuendoErrorMessage(const QuendoFieldBusMessage& message)
    : QuendoFieldBusMessage(message), overlay_{} {
  std::copy_n(data_.begin(), std::min(data_.size(), overlay_.size()), overlay_.begin());
}

QuendoErrorMessage::QuendoErrorMessage(unsigned char device_id, unsigned short error_msg_id, bool loop_flag)
    : overlay_{} {
  SetIDType(ERROR);
  SetControlLoop(loop_flag ? 1 : 0);
  SetIdentifier(error_msg_id);
  SetDirection(REQUEST);
  SetDeviceID(device_id);
  SetData({});
}

unsigned short QuendoErrorMessage::GetLatestErrorIndex() const {
  return static_cast<unsigned short>(overlay_[0] | (overlay_[1] << 8));
}

unsigned short QuendoErrorMessage::GetErrorMsgID() const { return GetIdentifier(); }

bool QuendoErrorMessage::HasData() const { return data_.size() == MAX_DATA_LENGTH; }

unsigned short QuendoErrorMessage::GetTextID() const {
  return HasData() ? static_cast<unsigned short>(overlay_[6] | (overlay_[7] << 8)) : 0;
}

unsigned char QuendoErrorMessage::GetErrorAddr() const { return HasData() ? overlay_[5] : 0; }

boost::posix_time::ptime QuendoErrorMessage::GetErrorTimestamp() const {
  if (!HasData()) {
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
  return GetErrorTimestamp(boost::posix_time::second_clock::local_time());
}

boost::posix_time::ptime QuendoErrorMessage::GetErrorTimestamp(const boost::posix_time::ptime& now) const {
  using boost::gregorian::date;
  using boost::gregorian::gregorian_calendar;
  namespace pt = boost::posix_time;

  if (!HasData()) {
    return pt::ptime(pt::not_a_date_time);
  }
  const uint32_t stamp = overlay_[2] | (overlay_[3] << 8) | (overlay_[4] << 16);
  const unsigned minute = stamp & 0x3F;
  const unsigned hour = (stamp >> 6) & 0x1F;
  const unsigned short day = (stamp >> 11) & 0x1F;
  const unsigned short month = (stamp >> 16) & 0x0F;
  const unsigned seconds = ((stamp >> 20) & 0x0F) * 5;

  // Let the calendar reject what no year has (month 13, day 0, 31 April, 30 February);
  // 2000 is a leap year, so only those fail here.
  (void)date(2000, month, day);

  // The payload has no year: the entry gets the year that puts it nearest to now. So
  // 31 December read on 2 January belongs to the year before, and an entry a few days
  // ahead (a device clock that runs fast) or behind keeps the current year, across the
  // turn of the year too. 29 February goes to the nearest year that has it; such years
  // lie at most eight apart (2096, 2104). On a tie the earlier year wins: an entry
  // records what has happened.
  const pt::time_duration time_of_day = pt::hours(hour) + pt::minutes(minute) + pt::seconds(seconds);
  constexpr int kYearsAround = 8;
  constexpr int kFirstYear = 1400;  // the calendar's range
  constexpr int kLastYear = 9999;
  const int this_year = now.date().year();
  pt::ptime nearest(pt::not_a_date_time);
  pt::time_duration nearest_distance;
  for (int year = std::max(this_year - kYearsAround, kFirstYear);
       year <= std::min(this_year + kYearsAround, kLastYear); ++year) {
    const auto y = static_cast<unsigned short>(year);
    if (day > gregorian_calendar::end_of_month_day(y, month)) {
      continue;
    }
    const pt::ptime stamp_time(date(y, month, day), time_of_day);
    const pt::time_duration distance = (stamp_time - now).abs();
    if (nearest.is_not_a_date_time() || distance < nearest_distance) {
      nearest = stamp_time;
      nearest_distance = distance;
    }
  }
  if (nearest.is_not_a_date_time()) {
    // Not reached for a now within the calendar's range; report it as the calendar would.
    throw boost::gregorian::bad_year();
  }
  return nearest;
}

}  // namespace domain
