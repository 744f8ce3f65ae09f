// The CAN port's receive side as another node of the bus drives it: datagrams of any
// length and content, sent to the real emulated port's socket (platform/can/
// EmulatedCanIO) on a bus directory of its own, read in batches (ReceiveBatch), cut
// into frames and filtered (FrameDelivery), with the bus loss that error frames
// report (BusLoss). SocketCanIO shares the filter; its socket needs a kernel with CAN.
//
// Each input is a sequence of datagrams; per datagram one byte b says its length
// (b < 65: b frames of 16 bytes; b = 255: more than a datagram may hold; otherwise
// (b - 65) * 5 + 1 bytes), then its bytes follow (zeros once the input ends). After
// them one frame of the harness's own marks the end, and the event loop runs until
// it has come through.
//
// Properties: the frames handed on are exactly the extended, non-error frames of the
// datagrams that hold 1 to 64 whole frames, in order, with the flags cleared and at
// most 8 bytes of payload; other datagrams give nothing; a frame after a bus-off
// regains the bus; nothing leaks.

#include <linux/can.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_service.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/can/EmulatedCanIO.h"
#include "util/FileDescriptor.h"

namespace {

using Raw = platform::ICanBusIO::CanMessageRaw;

constexpr size_t kFrameBytes = sizeof(struct can_frame);
constexpr size_t kMaxFrames = platform::EmulatedCanIO::kMaxFramesPerDatagram;
// The kernel queues 11 datagrams per socket by default (net.unix.max_dgram_qlen + 1);
// the end mark needs one.
constexpr size_t kMaxDatagrams = 8;
constexpr canid_t kEndId = 0x1ABCDEF1u;

struct Bus {
  Bus() : dir("canport") {
    port = platform::EmulatedCanIO::Create(dir.Path("bus"), io);
    FUZZ_REQUIRE(port && port->Open(), "the emulated port did not open");
    FUZZ_REQUIRE(port->AsyncRead([this](const Raw& raw) { received.push_back(raw); }), "no read registered");
    sender.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    FUZZ_REQUIRE(sender.Valid(), "no sender socket");
    const std::string path = port->GetSocketPath();
    address.sun_family = AF_UNIX;
    FUZZ_REQUIRE(path.size() < sizeof address.sun_path, "socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  }
  ~Bus() { port->Close(); }

  // Sends, running the loop while the port's queue is full.
  void Send(const std::vector<uint8_t>& datagram) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::sendto(sender.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) < 0) {
      FUZZ_REQUIRE((errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < deadline,
                   std::string("sending to the port failed: ") + std::strerror(errno));
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
  }

  fuzz::ScratchDir dir;
  boost::asio::io_service io;
  std::shared_ptr<platform::EmulatedCanIO> port;
  std::vector<Raw> received;
  util::UniqueFd sender;
  sockaddr_un address{};
  uint64_t marks = 0;
};

Bus* bus = nullptr;

std::string Describe(const Raw& raw) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%08x/%u", raw.identifier, raw.length);
  return text;
}

// What the port must hand on for one datagram.
void Expect(const std::vector<uint8_t>& datagram, std::vector<Raw>& expected) {
  if (datagram.empty() || datagram.size() % kFrameBytes != 0 || datagram.size() / kFrameBytes > kMaxFrames) {
    return;
  }
  for (size_t at = 0; at < datagram.size(); at += kFrameBytes) {
    struct can_frame frame;
    std::memcpy(&frame, datagram.data() + at, kFrameBytes);
    if ((frame.can_id & CAN_ERR_FLAG) != 0 || (frame.can_id & CAN_EFF_FLAG) == 0) {
      continue;
    }
    Raw raw;
    raw.identifier = frame.can_id & CAN_EFF_MASK;
    raw.length = std::min<uint8_t>(frame.can_dlc, CAN_MAX_DLEN);
    std::memcpy(raw.data, frame.data, raw.length);
    expected.push_back(raw);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::ShippedLogLevels();
  bus = new Bus();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Raw> expected;
  size_t pos = 0;
  for (size_t count = 0; pos < size && count < kMaxDatagrams; ++count) {
    const uint8_t kind = data[pos++];
    const size_t length = kind < 65 ? kind * kFrameBytes : kind == 255 ? (kMaxFrames + 1) * kFrameBytes
                                                                       : (kind - 65) * 5 + 1;
    std::vector<uint8_t> datagram(length, 0);
    const size_t taken = std::min(length, size - pos);
    std::copy(data + pos, data + pos + taken, datagram.begin());
    pos += taken;
    Expect(datagram, expected);
    bus->Send(datagram);
  }
  // The end mark: an extended frame whose payload is this run's number.
  struct can_frame mark {};
  mark.can_id = kEndId | CAN_EFF_FLAG;
  mark.can_dlc = 8;
  ++bus->marks;
  std::memcpy(mark.data, &bus->marks, 8);
  std::vector<uint8_t> end(kFrameBytes);
  std::memcpy(end.data(), &mark, kFrameBytes);
  Expect(end, expected);
  bus->Send(end);

  const auto is_mark = [](const Raw& raw) {
    return raw.identifier == kEndId && raw.length == 8 && std::memcmp(raw.data, &bus->marks, 8) == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::none_of(bus->received.begin(), bus->received.end(), is_mark)) {
    FUZZ_REQUIRE(std::chrono::steady_clock::now() < deadline, "the end mark did not come through");
    bus->io.restart();
    bus->io.run_one_for(std::chrono::milliseconds(5));
  }
  FUZZ_REQUIRE(bus->received.size() == expected.size(), std::to_string(bus->received.size()) + " frames handed on, " +
                                                            std::to_string(expected.size()) + " expected");
  for (size_t i = 0; i < expected.size(); ++i) {
    const Raw& got = bus->received[i];
    FUZZ_REQUIRE(got.identifier == expected[i].identifier && got.length == expected[i].length &&
                     std::memcmp(got.data, expected[i].data, got.length) == 0,
                 "frame " + std::to_string(i) + " handed on as " + Describe(got) + ", sent as " +
                     Describe(expected[i]));
  }
  FUZZ_REQUIRE(!bus->port->IsBusLost(), "a frame after a bus-off left the bus lost");
  bus->received.clear();
  return 0;
}
