// SocketCanIO's read and write paths, driven over a socket pair that stands in
// for the kernel's CAN socket, plus the parts that need no socket at all.
// The same port against a real kernel runs in the VM test.
#include <linux/can.h>
#include <linux/can/error.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeOptions.h"
#include "IoHelpers.h"
#include "LogCapture.h"
#include "PairedSocketCanIO.h"
#include "platform/can/BusLoss.h"
#include "platform/can/CanBusIOFactory.h"
#include "platform/can/EmulatedCanIO.h"
#include "platform/can/SocketCanIO.h"

namespace {

using platform::ICanBusIO;
using platform::SocketCanIO;

// Checks what a SocketCanIO reads, writes, logs and reports as its status. The fixture keeps one
// end of a socket pair and gives the other to the port; frames sent into the peer reach received_
// only while a test runs io_ on its own thread, so the test decides when handlers run. Frame
// builds the zeroed kernel frames used both as input and as expected output. Tests without the
// fixture cover the error text, creating and opening a port by name, and the factory's choice of
// port.
struct can_frame Frame(uint32_t can_id, std::vector<uint8_t> data) {
  struct can_frame frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.can_id = can_id;
  frame.can_dlc = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(frame.data, data.data(), std::min<std::size_t>(data.size(), 8));
  return frame;
}

bool KernelHasCan() {
  const int fd = ::socket(AF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class SocketCanIOPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // SOCK_SEQPACKET keeps record boundaries, so one send is one frame for the reader, and it is
    // connected, so a closed peer shows up as end of stream or EPIPE.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
    peer_ = fds[1];
    port_ = PairedSocketCanIO::Create("pair0", io_);
    // fds[0] belongs to the port from here on; the fixture closes only peer_.
    ASSERT_TRUE(port_->StartOnDescriptor(fds[0]));
    ASSERT_TRUE(port_->AsyncRead([this](ICanBusIO::CanMessageRaw m) { received_.push_back(m); }));
  }
  void TearDown() override {
    // io_ is not run after this, so handlers still queued there are destroyed without being
    // called.
    port_.reset();
    if (peer_ >= 0) ::close(peer_);
  }

  // Runs on the same thread that later runs io_, and the send can block, so a test must not queue
  // more than the socket buffer holds before it runs the loop. MSG_NOSIGNAL turns a closed peer
  // into a failed assertion instead of a SIGPIPE.
  void Inject(const struct can_frame& frame) {
    ASSERT_EQ(static_cast<ssize_t>(sizeof(frame)), ::send(peer_, &frame, sizeof(frame), MSG_NOSIGNAL));
  }
  // Injects the frame and a marker behind it; returns once the marker came
  // through, so the frame has been handled completely.
  void InjectAndSettle(const struct can_frame& frame) {
    Inject(frame);
    Inject(Frame(CAN_EFF_FLAG | kMarker, {}));
    const auto before = received_.size();
    ASSERT_TRUE(RunUntil(io_, [&] {
      for (auto i = before; i < received_.size(); ++i)
        if (received_[i].identifier == kMarker) return true;
      return false;
    }));
    // Removes the marker so that tests see only their own frames; a test frame with the marker's
    // id would vanish too.
    received_.erase(std::remove_if(received_.begin(), received_.end(),
                                   [](const ICanBusIO::CanMessageRaw& m) { return m.identifier == kMarker; }),
                    received_.end());
  }

  // Fits the 29 bits of an extended id, so it comes back unchanged once CAN_EFF_FLAG is stripped.
  static constexpr uint32_t kMarker = 0x1ABCDEF0;
  // Declared before port_ and so destroyed after it, as the port is created on a reference to it.
  boost::asio::io_service io_;
  LogCapture log_{"SocketCanIO"};
  // Set to -1 once a test has closed it, so that TearDown does not close the number again.
  int peer_ = -1;
  std::shared_ptr<PairedSocketCanIO> port_;
  std::vector<ICanBusIO::CanMessageRaw> received_;
};

// Each known bit adds its name and a trailing separator, lowest bit first: 0x044 is 0x004 and
// 0x040, so CRTL comes before BUSOFF. A bit outside the nine classes, such as 0x200, adds nothing.
TEST(SocketCanIOTest, CanErrorStrNamesEveryErrorClassInBitOrder) {
  const struct {
    unsigned id;
    std::string text;
  } cases[] = {
      {0x000, ""},
      {0x040, "CAN_ERR_BUSOFF | "},
      {0x044, "CAN_ERR_CRTL | CAN_ERR_BUSOFF | "},
      {0x20000040, "CAN_ERR_BUSOFF | "},  // the frame flags are not error classes
      {0x200, ""},
      {0x1FF,
       "CAN_ERR_TX_TIMEOUT | CAN_ERR_LOSTARB | CAN_ERR_CRTL | CAN_ERR_PROT | CAN_ERR_TRX | CAN_ERR_ACK | "
       "CAN_ERR_BUSOFF | CAN_ERR_BUSERROR | CAN_ERR_RESTARTED | "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, SocketCanIO::CanErrorStr(c.id)) << std::hex << c.id;
  }
}

TEST(SocketCanIOTest, CreateNeedsAnInterfaceNameAndOpensNothing) {
  boost::asio::io_service io;
  LogCapture log("SocketCanIO");
  EXPECT_EQ(nullptr, SocketCanIO::Create("", io));
  auto port = SocketCanIO::Create("can0", io);
  ASSERT_NE(nullptr, port);
  EXPECT_EQ(0, port->GetStatus());
  EXPECT_EQ((std::vector<std::string>{"SocketCanIO: ENTER", "SocketCanIO: EXIT"}), log.Messages());
  EXPECT_FALSE(port->AsyncRead([](ICanBusIO::CanMessageRaw) {}));
  EXPECT_TRUE(log.Has("ERROR", "Interface 'can0' is not open!"));
}

// Where the kernel has no CAN (this is checked for real in the VM) the failed
// socket leaves the port closed, and a write tries to open it first.
TEST(SocketCanIOTest, OpenWithoutKernelCanFailsAndLeavesThePortClosed) {
  if (KernelHasCan()) GTEST_SKIP() << "the kernel has CAN sockets";
  boost::asio::io_service io;
  LogCapture log("SocketCanIO");
  auto port = SocketCanIO::Create("can0", io);
  EXPECT_FALSE(port->Open());
  EXPECT_EQ(1, port->GetStatus());
  EXPECT_TRUE(log.Has("INFO", "Opening interface 'can0'"));
  EXPECT_TRUE(log.Has("ERROR", "Cannot create CAN socket! Errno: " + std::to_string(EAFNOSUPPORT)));
  EXPECT_FALSE(port->AsyncRead([](ICanBusIO::CanMessageRaw) {}));

  // Leaves only the write's lines, so the first one and the count below belong to it.
  log.Clear();
  EXPECT_FALSE(port->AsyncWrite(ICanBusIO::CanMessageRaw{}));
  EXPECT_EQ(1, port->GetStatus());
  EXPECT_EQ("Interface 'can0' is not open!", log.Lines().at(0).message);
  EXPECT_EQ(1u, log.CountContaining("Cannot create CAN socket!"));
}

// Each row checks delivery, status and log for one frame. 0x847FF085 is CAN_EFF_FLAG | 0x047FF085,
// so the callback gets 0x047FF085. The standard frame lacks that flag and is dropped without an
// error; the bus-off frame carries CAN_ERR_FLAG, is dropped too and sets the status to 1.
TEST_F(SocketCanIOPairTest, ReadHandlerPassesOnlyExtendedFramesWithoutFlags) {
  const struct {
    const char* what;
    struct can_frame frame;
    bool delivered;
    int status;
    std::vector<std::string> lines;  // what the frame logs, in order
  } cases[] = {
      {"extended", Frame(0x847FF085, {1, 2}), true, 0,
       {"OnReadSuccess Got 16 bytes.", "OnReadSuccess: Got raw frame: id=0x847ff085, data-len: 2"}},
      {"standard", Frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF}), false, 0,
       {"OnReadSuccess Got 16 bytes.", "OnReadSuccess: Got raw frame: id=0x00000123, data-len: 4"}},
      {"bus-off error", Frame(CAN_ERR_FLAG | 0x040, {0, 0, 0, 0, 0, 0, 0, 0}), false, 1,
       {"OnReadSuccess Got 16 bytes.", "OnReadSuccess: Got raw frame: id=0x20000040, data-len: 8",
        "OnReadSuccess: CAN-ERROR: CAN_ERR_BUSOFF | "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    received_.clear();
    log_.Clear();
    ASSERT_TRUE(port_->AsyncWrite({}));  // resets the status (and the peer ignores the frame)
    log_.Clear();
    InjectAndSettle(c.frame);
    // The marker has been read by now as well, so a good frame must not reset the status that an
    // error frame set.
    EXPECT_EQ(c.status, port_->GetStatus());
    auto messages = log_.Messages();
    messages.resize(c.lines.size());  // the marker's lines follow
    EXPECT_EQ(c.lines, messages);
    if (c.delivered) {
      ASSERT_EQ(1u, received_.size());
      EXPECT_EQ(c.frame.can_id & CAN_EFF_MASK, received_[0].identifier);
      ASSERT_EQ(c.frame.can_dlc, received_[0].length);
      EXPECT_EQ(0, std::memcmp(c.frame.data, received_[0].data, c.frame.can_dlc));
    } else {
      EXPECT_TRUE(received_.empty());
    }
  }
  // Works because the bus-off row is last: the log is cleared at the start of every row.
  EXPECT_TRUE(log_.Has("ERROR", "OnReadSuccess: CAN-ERROR: CAN_ERR_BUSOFF | "));
}

// Three frames go through three callbacks. The second throws a std exception on the first 0x100
// and an int on the next, so the third callback sees neither; 0x200 passes all three. That gives
// six entries in calls but one in received_. The callbacks refer to locals of this body, so io_
// must not run after it ends.
TEST_F(SocketCanIOPairTest, CallbacksRunInOrderAndAThrowingOneEndsOnlyThatFrame) {
  std::vector<std::string> calls;
  bool throw_std = true;
  // Drops the callback from SetUp, which would add every frame to received_ and spoil the count.
  port_->ClearRegisteredCallbacks();
  ASSERT_TRUE(port_->AsyncRead([&](ICanBusIO::CanMessageRaw m) {
    calls.push_back("first");
    m.identifier = 0;  // each callback has its own copy
    (void)m;
  }));
  ASSERT_TRUE(port_->AsyncRead([&](ICanBusIO::CanMessageRaw m) {
    calls.push_back("second");
    if (m.identifier == 0x100) {
      if (throw_std) throw std::runtime_error("boom");
      throw 42;
    }
  }));
  ASSERT_TRUE(port_->AsyncRead([&](ICanBusIO::CanMessageRaw m) { received_.push_back(m); }));

  Inject(Frame(CAN_EFF_FLAG | 0x100, {}));
  ASSERT_TRUE(RunUntil(io_, [&] { return calls.size() == 2; }));
  EXPECT_TRUE(log_.Has("ERROR", "Failed to call callback! boom"));
  EXPECT_EQ(1, port_->GetStatus());

  throw_std = false;
  Inject(Frame(CAN_EFF_FLAG | 0x100, {}));
  Inject(Frame(CAN_EFF_FLAG | 0x200, {7}));  // the read loop goes on
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == 1; }));
  EXPECT_TRUE(log_.Has("ERROR", "Failed to call callback due to unknown error!"));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "first", "second", "first", "second"}), calls);
  EXPECT_EQ(0x200u, received_[0].identifier);
}

TEST_F(SocketCanIOPairTest, FramesThatWaitTogetherArriveAllAndInOrder) {
  // More than one read takes at once, queued before the loop runs.
  constexpr uint32_t kFrames = 150;
  // Ids run from 0x100 to 0x195, and i stays below 256, so the data byte identifies the frame as
  // well.
  for (uint32_t i = 0; i < kFrames; ++i) Inject(Frame(CAN_EFF_FLAG | (0x100 + i), {static_cast<uint8_t>(i)}));
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == kFrames; }));
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(0x100 + i, received_[i].identifier);
    EXPECT_EQ(i & 0xFF, received_[i].data[0]);
  }
  EXPECT_EQ(kFrames, log_.CountContaining("OnReadSuccess Got 16 bytes."));
}

// Bursts soon after one another make the bus busy: the port then reads by
// time with its socket out of the event loop. Nothing may get lost on the way
// there and back, and closing must release the socket in either state.
TEST_F(SocketCanIOPairTest, ABusyBusIsReadInPacedBatchesWithoutLosingAFrame) {
  uint32_t sent = 0;
  auto burst = [&](uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i, ++sent) Inject(Frame(CAN_EFF_FLAG | (0x100 + sent), {}));
    ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == sent; }));
  };
  for (int round = 0; round < 2; ++round) {
    burst(1);
    for (int i = 0; i < 3; ++i) {
      // No handler runs during the sleep, so the 20 frames that follow wait together for the next
      // read. As a guide, 20 frames 2 ms after the last read on a queue of 64 give a pause of 48 /
      // 20 * 2000 = 4800 us.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      burst(20);
    }
    RunFor(io_, std::chrono::milliseconds(20));  // quiet again: back to waiting
  }
  // One more burst with no quiet spell before Close, so that closing can meet the port while it
  // reads by time.
  burst(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  burst(20);
  for (uint32_t i = 0; i < sent; ++i) EXPECT_EQ(0x100 + i, received_[i].identifier);

  EXPECT_TRUE(port_->Close());
  RunFor(io_, std::chrono::milliseconds(10));
  char byte = 0;
  // EPIPE shows that the port's end is really closed; an open one would take the byte.
  EXPECT_EQ(-1, ::send(peer_, &byte, 1, MSG_NOSIGNAL));
  EXPECT_EQ(EPIPE, errno);
}

TEST_F(SocketCanIOPairTest, AsyncWriteSendsOneKernelFrame) {
  ICanBusIO::CanMessageRaw message;
  message.identifier = CAN_EFF_FLAG | 0x047FF085;
  message.length = 3;
  const uint8_t data[8] = {1, 10, 255, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};  // bytes past length are not sent
  std::memcpy(message.data, data, 8);
  ASSERT_TRUE(port_->AsyncWrite(message));
  EXPECT_EQ(0, port_->GetStatus());

  struct can_frame frame;
  // io_ has not run since the write, so the frame must have been sent before AsyncWrite returned.
  ASSERT_EQ(static_cast<ssize_t>(sizeof(frame)), ::recv(peer_, &frame, sizeof(frame), MSG_DONTWAIT));
  const struct can_frame expected = Frame(CAN_EFF_FLAG | 0x047FF085, {1, 10, 255});
  // All 16 bytes are compared, and Frame zeroes what it does not fill, so the 0xAA bytes past
  // length must arrive as zeros.
  EXPECT_EQ(0, std::memcmp(&expected, &frame, sizeof(frame)));
  EXPECT_TRUE(log_.Has("INFO", "AsyncWrite: Sending raw frame: 0x847ff085, data-len: 3"));
  EXPECT_TRUE(log_.Has("DEBUG", "Sending frame with id=0x847ff085, payload-length=3, payload=[1][10][255]"));
}

TEST_F(SocketCanIOPairTest, AsyncWriteFailures) {
  ICanBusIO::CanMessageRaw too_long;
  too_long.length = 9;
  EXPECT_FALSE(port_->AsyncWrite(too_long));
  EXPECT_EQ(1, port_->GetStatus());
  EXPECT_TRUE(log_.Has("ERROR", "Can message has invalid payload length!"));
  char byte;
  EXPECT_EQ(-1, ::recv(peer_, &byte, 1, MSG_DONTWAIT));  // nothing was written
  EXPECT_EQ(EAGAIN, errno);

  ::close(peer_);
  peer_ = -1;
  // io_ has not run since the peer closed, so the write itself meets the closed socket, not the
  // read loop.
  EXPECT_FALSE(port_->AsyncWrite(ICanBusIO::CanMessageRaw{}));
  EXPECT_EQ(1, port_->GetStatus());
  EXPECT_TRUE(log_.Has("ERROR", "AsyncWriteFailed to sent can-frame: (32) -> Broken pipe"));
}

// The status moves 0, 1, 0: Close succeeds, the cancelled read reports its error only when io_
// runs, and the second Close resets it.
TEST_F(SocketCanIOPairTest, CloseCancelsTheReadAndASecondCloseIsHarmless) {
  EXPECT_TRUE(port_->Close());
  EXPECT_EQ(0, port_->GetStatus());
  EXPECT_TRUE(log_.Has("INFO", "Close: Closing canbus_io_stream"));

  ASSERT_TRUE(RunUntil(io_, [&] { return log_.CountContaining("OnReadSuccess ERROR: (") == 1; }));
  EXPECT_TRUE(log_.Has("ERROR", "OnReadSuccess ERROR: (125) -> Operation canceled"));
  EXPECT_EQ(1, port_->GetStatus());

  EXPECT_TRUE(port_->Close());
  EXPECT_TRUE(log_.Has("INFO", "Interface 'pair0' is already closed!"));
  EXPECT_EQ(0, port_->GetStatus());
  EXPECT_FALSE(port_->AsyncRead([](ICanBusIO::CanMessageRaw) {}));
}

TEST_F(SocketCanIOPairTest, AReadErrorStopsTheLoop) {
  ::shutdown(peer_, SHUT_WR);  // end of stream on the port's side
  ASSERT_TRUE(RunUntil(io_, [&] { return log_.CountContaining("OnReadSuccess ERROR: (") == 1; }));
  EXPECT_EQ(1, port_->GetStatus());
  // A loop that read again would meet end of stream at once and log more errors in this time.
  RunFor(io_, std::chrono::milliseconds(50));
  EXPECT_EQ(1u, log_.CountContaining("OnReadSuccess ERROR: ("));  // not re-armed
}

// However long the bus stays lost, that is said once, and the port reports it whatever
// its writes do; their failures are no news then. (The return of the link is shown against a real kernel in the VM
// test: a socket pair has no link to come up.)
TEST_F(SocketCanIOPairTest, AFailedReadLosesTheBusAndSaysSoOnce) {
  ::shutdown(peer_, SHUT_WR);  // end of stream on the port's side
  ASSERT_TRUE(RunUntil(io_, [&] { return port_->IsBusLost(); }));
  RunFor(io_, 4 * platform::canio::BusLoss::kCheckPeriod);
  EXPECT_EQ(1u, log_.Count("ERROR", "Bus lost on interface 'pair0': End of file; reading again once the link is up"));
  EXPECT_EQ(1u, log_.CountContaining("Bus lost"));
  ASSERT_TRUE(port_->AsyncWrite({}));  // the peer still reads
  EXPECT_EQ(1, port_->GetStatus());
  // A failed send has no error line of its own while the bus is lost.
  ::close(peer_);
  peer_ = -1;
  EXPECT_FALSE(port_->AsyncWrite({}));
  EXPECT_EQ(1u, log_.CountStartingWith("DEBUG", "AsyncWriteFailed to sent can-frame: ")) << log_.All();
  EXPECT_EQ(0u, log_.CountStartingWith("ERROR", "AsyncWriteFailed"));

  EXPECT_TRUE(port_->Close());
  EXPECT_FALSE(port_->IsBusLost());
  EXPECT_EQ(0, port_->GetStatus());
  RunFor(io_, 2 * platform::canio::BusLoss::kCheckPeriod);
  EXPECT_EQ(0u, log_.CountContaining("Bus back"));
}

// A controller that is bus-off says so in an error frame and receives nothing until
// it is back: its restart, its return to error-active or a frame received again end
// the loss; another error frame does not. The port reads on all the while.
TEST_F(SocketCanIOPairTest, ABusOffLastsUntilTheControllerIsBack) {
  struct Case {
    const char* name;
    struct can_frame next;
    bool same_read;   // queued with the bus-off, both taken by one read
    const char* how;  // nullptr: still lost
  };
  const Case cases[] = {
      {"restarted", Frame(CAN_ERR_FLAG | CAN_ERR_RESTARTED, {0, 0, 0, 0, 0, 0, 0, 0}), false,
       "the controller restarted"},
      {"error-active", Frame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, CAN_ERR_CRTL_ACTIVE, 0, 0, 0, 0, 0, 0}), false,
       "the controller restarted"},
      {"a frame received", Frame(CAN_EFF_FLAG | 0x100, {1}), false, "frames arrive again"},
      {"a frame in the same read", Frame(CAN_EFF_FLAG | 0x100, {1}), true, "frames arrive again"},
      // Last: the bus stays lost.
      {"another error", Frame(CAN_ERR_FLAG | CAN_ERR_PROT, {0, 0, 0, 0, 0, 0, 0, 0}), false, nullptr},
  };
  const struct can_frame bus_off = Frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Inject(bus_off);
    if (!c.same_read) {
      ASSERT_TRUE(RunUntil(io_, [&] { return port_->IsBusLost(); }));
      ASSERT_TRUE(port_->AsyncWrite({}));  // taken, as a bus-off controller's queue takes it
      EXPECT_EQ(1, port_->GetStatus());
    }
    Inject(c.next);
    ASSERT_TRUE(RunUntil(io_, [&] { return log_.CountContaining("OnReadSuccess: Got raw frame") == 2; }));
    EXPECT_EQ(1u, log_.Count("ERROR", "Bus lost on interface 'pair0': the controller is bus-off"));
    EXPECT_EQ(c.how == nullptr, port_->IsBusLost());
    EXPECT_EQ(c.how == nullptr ? 0u : 1u, log_.CountStartingWith("INFO", "Bus back on interface 'pair0' after "));
    if (c.how != nullptr) {
      EXPECT_EQ(1u, log_.CountContaining(std::string(" s: ") + c.how));
    }
  }
  ASSERT_TRUE(port_->AsyncWrite({}));
  EXPECT_EQ(1, port_->GetStatus());
}

TEST_F(SocketCanIOPairTest, DroppingThePortWithAPendingReadIsQuiet) {
  Inject(Frame(CAN_EFF_FLAG | 1, {}));  // completes in the handler after the port is gone
  port_.reset();
  RunFor(io_, std::chrono::milliseconds(20));
  // The text is part of both the success and the error lines, so neither may appear.
  EXPECT_EQ(0u, log_.CountContaining("OnReadSuccess"));
  EXPECT_TRUE(received_.empty());
}

// The factory reads its choice from the options.
TEST(CanBusIOFactoryTest, EmulationDirectoryChoosesTheEmulatedPort) {
  boost::asio::io_service io;
  LogCapture log("SocketCanIO");
  std::map<std::string, std::string> values = {{"platform.canbus.0.emulation", "/tmp/some-bus"},
                                                {"platform.canbus.0.itfname", "vcan7"}};
  auto emulated = std::dynamic_pointer_cast<platform::EmulatedCanIO>(
      platform::CreateCanBusIO(std::make_shared<testsupport::FakeOptions>(values), io));
  ASSERT_NE(nullptr, emulated);
  EXPECT_EQ("/tmp/some-bus", emulated->GetBusDir());

  values["platform.canbus.0.emulation"] = "";
  auto named = platform::CreateCanBusIO(std::make_shared<testsupport::FakeOptions>(values), io);
  ASSERT_NE(nullptr, std::dynamic_pointer_cast<SocketCanIO>(named));
  named->Open();  // fails without a vcan7 either way, after naming it
  EXPECT_TRUE(log.Has("INFO", "Opening interface 'vcan7'"));

  log.Clear();
  auto fallback = platform::CreateCanBusIO(nullptr, io);
  ASSERT_NE(nullptr, std::dynamic_pointer_cast<SocketCanIO>(fallback));
  fallback->Open();
  EXPECT_TRUE(log.Has("INFO", "Opening interface 'can0'"));
}

}  // namespace
