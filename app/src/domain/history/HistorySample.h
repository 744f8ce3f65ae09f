#pragma once
// One polled value of one control loop as the history keeps it.

#include <cstdint>

#include "domain/fieldbus/QuendoQuickInfoMessage.h"

namespace domain {

struct HistorySample {
  // The loop's stamp in seconds since 1970, taken literally: the box's local time,
  // as Graphite files the loop's values.
  int64_t time = 0;
  uint32_t loop = 0;  // HistoryStore::Key of device and loop
  QuendoQuickInfoMessage::QuickInfo record;
};

}  // namespace domain
