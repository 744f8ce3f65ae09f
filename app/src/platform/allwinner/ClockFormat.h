#pragma once

#include <string>

namespace platform {
namespace allwinner {

// The clock accepts only these forms, so nothing else ever reaches `date`.
// YYYY-MM-DD with month 01-12 and a day that month has (29 February in leap years).
bool IsValidDate(const std::string& date);
// HH:MM:SS with hour 00-23, minute and second 00-59.
bool IsValidTime(const std::string& time);

}  // namespace allwinner
}  // namespace platform
