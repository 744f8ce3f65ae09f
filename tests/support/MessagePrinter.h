#pragma once
// Lets gtest show field-bus messages in their log form in failure messages.

#include <ostream>

#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {
inline void PrintTo(const QuendoFieldBusMessage& message, std::ostream* os) { *os << message.PrintShort(); }
}  // namespace domain
