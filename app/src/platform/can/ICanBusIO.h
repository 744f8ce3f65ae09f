#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// A raw CAN port: opens the interface, hands every received extended frame to
// the registered callbacks (on the io_service thread) and writes single frames
// (on the caller's thread).
class ICanBusIO {
 public:
  using Ptr = std::shared_ptr<ICanBusIO>;

  struct CanMessageRaw {
    // Outgoing: as the kernel expects it, extended-frame flag (bit 31) set by the caller.
    // Incoming: the 29-bit identifier only.
    uint32_t identifier = 0;
    uint8_t length = 0;  // 0..8
    uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  };

  using ReadCallback = std::function<void(CanMessageRaw)>;

  virtual ~ICanBusIO() = default;

  virtual bool Open() = 0;
  virtual bool Close() = 0;
  virtual bool AsyncRead(ReadCallback callback) = 0;
  virtual bool AsyncWrite(CanMessageRaw message) = 0;
  // Outcome of the port's last operation: 0 good, 1 failed (the box reports it
  // in its alive message); 1 also while the bus is lost.
  virtual int GetStatus() = 0;
  // True from the loss of the bus (its link went down, the controller went
  // bus-off) until the port reads it again, which it does by itself.
  virtual bool IsBusLost() const = 0;
};

}  // namespace platform
