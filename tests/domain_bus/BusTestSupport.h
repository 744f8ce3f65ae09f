#pragma once
// Frames for the bus service's tests, which run it on the shared FakeCanPort (made
// with an io_service) and FakeOptions.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "FakeCanPort.h"
#include "FakeOptions.h"
#include "MessagePrinter.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"
#include "platform/can/ICanBusIO.h"

namespace bustest {

using Raw = platform::ICanBusIO::CanMessageRaw;

// The data must fit into the raw message's buffer, as the copy does not check it. Without data the
// length is 0.
inline Raw MakeRaw(uint32_t identifier, std::vector<uint8_t> data = {}) {
  Raw raw;
  raw.identifier = identifier;
  raw.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), raw.data);
  return raw;
}

}  // namespace bustest
