// SocketCanIO against a real Linux kernel: run inside the VM (tools/vm) with
// vcan interfaces and can-utils' cansend/candump as the other nodes. Where the
// kernel has no CAN sockets every case skips itself.
//   OSTREL_VCAN       an interface that is up   (default vcan0); the last case takes
//                     it down and removes it for a while (the test is root there)
//   OSTREL_VCAN_DOWN  an interface that is down (default vcan1)
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IoHelpers.h"
#include "LogCapture.h"
#include "Subprocess.h"
#include "platform/can/SocketCanIO.h"

namespace {

using platform::ICanBusIO;
using platform::SocketCanIO;
using namespace std::chrono_literals;

// A variable that is set but empty counts as unset, so OSTREL_VCAN= still yields the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool KernelHasCan() {
  const int fd = ::socket(AF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Callers add CAN_EFF_FLAG themselves for an extended frame. The copy stops at 8 bytes while
// length keeps the full size, and an empty vector skips memcpy because its data() may be null.
ICanBusIO::CanMessageRaw Message(uint32_t identifier, std::vector<uint8_t> data) {
  ICanBusIO::CanMessageRaw m;
  m.identifier = identifier;
  m.length = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(m.data, data.data(), std::min<std::size_t>(data.size(), 8));
  return m;
}

// Returns the exit status, or -1 after 30 s, when the destructor kills the tool. Its output is
// never read, so this suits only tools that print little.
int RunTool(const std::vector<std::string>& argv) {
  Subprocess process(argv);
  return process.Wait(30s);
}

class SocketCanVmTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, and googletest then leaves out the test body, so the null port_
  // is never used.
  void SetUp() override {
    if (!KernelHasCan()) GTEST_SKIP() << "no CAN sockets in this kernel: runs in the VM (tools/vm)";
    port_ = SocketCanIO::Create(itf_, io_);
  }

  // candump in log format on the interface, ready when it has seen a probe frame.
  std::unique_ptr<Subprocess> StartCandump() {
    auto dump = std::make_unique<Subprocess>(std::vector<std::string>{"candump", "-L", itf_});
    std::string line;
    // candump may not have bound its socket when the first probe goes out, and a frame sent before
    // that is lost to it, so probes are repeated until one is printed.
    for (int attempt = 0; attempt < 100; ++attempt) {
      EXPECT_EQ(0, RunTool({"cansend", itf_, "1FFFFFF0#"}));
      if (dump->ReadLine(Subprocess::OUT, &line, 200ms)) {
        // Further probes may be queued too; they are read away until 50 ms pass in silence, so the
        // caller's first line is its own frame.
        while (dump->ReadLine(Subprocess::OUT, &line, 50ms)) {
        }
        return dump;
      }
    }
    ADD_FAILURE() << "candump did not start";
    return dump;
  }

  const std::string itf_ = Env("OSTREL_VCAN", "vcan0");
  const std::string down_itf_ = Env("OSTREL_VCAN_DOWN", "vcan1");
  boost::asio::io_service io_;
  LogCapture log_{"SocketCanIO"};
  SocketCanIO::Ptr port_;
};

TEST_F(SocketCanVmTest, FramesWrittenByThePortAppearOnTheBus) {
  ASSERT_TRUE(port_->Open());
  EXPECT_EQ(0, port_->GetStatus());
  auto dump = StartCandump();

  // CAN_EFF_FLAG is the top bit, so 0x1FFFFFFF below goes in, and is logged, as 0x9FFFFFFF. io_ is
  // not run in this test, so the frames must go out without it.
  ASSERT_TRUE(port_->AsyncWrite(Message(CAN_EFF_FLAG | 0x047FF085, {1, 2})));
  ASSERT_TRUE(port_->AsyncWrite(Message(CAN_EFF_FLAG | 0x1FFFFFFF, {1, 10, 255, 0, 4, 5, 6, 7})));
  ASSERT_TRUE(port_->AsyncWrite(Message(0x123, {0xDE, 0xAD, 0xBE, 0xEF})));  // a standard frame goes out as given
  ASSERT_TRUE(port_->AsyncWrite(Message(CAN_EFF_FLAG | 0x5, {})));
  EXPECT_EQ(0, port_->GetStatus());

  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < 4 && dump->ReadLine(Subprocess::OUT, &line, 10s)) {
    lines.push_back(line.substr(line.find(") ") + 2));  // without the time stamp
  }
  // candump writes extended ids with eight digits and standard ones with three, which is how
  // 00000005 and 123 tell the frame kinds apart.
  EXPECT_EQ((std::vector<std::string>{itf_ + " 047FF085#0102", itf_ + " 1FFFFFFF#010AFF0004050607",
                                      itf_ + " 123#DEADBEEF", itf_ + " 00000005#"}),
            lines);
  EXPECT_TRUE(log_.Has("DEBUG", "Sending frame with id=0x9fffffff, payload-length=8, payload=[1][10][255][0][4][5][6][7]"));
}

TEST_F(SocketCanVmTest, ReceivedExtendedFramesReachTheCallbacksOthersAreDropped) {
  ASSERT_TRUE(port_->Open());
  std::vector<ICanBusIO::CanMessageRaw> received;
  ASSERT_TRUE(port_->AsyncRead([&](ICanBusIO::CanMessageRaw m) { received.push_back(m); }));

  // The frames to be dropped go first: once both extended ones have arrived, the earlier two have
  // been through the port as well. cansend takes three digits as a standard id and eight as an
  // extended one.
  ASSERT_EQ(0, RunTool({"cansend", itf_, "123#DEADBEEF"}));                // standard: dropped
  // 0x20000040 is CAN_ERR_FLAG (0x20000000) with CAN_ERR_BUSOFF (0x40), hence the name in the
  // expected log line.
  ASSERT_EQ(0, RunTool({"cansend", itf_, "20000040#0000000000000000"}));   // error frame (bus-off)
  ASSERT_EQ(0, RunTool({"cansend", itf_, "047FF085#0102"}));
  ASSERT_EQ(0, RunTool({"cansend", itf_, "1FFFFFFF#1122334455667788"}));
  ASSERT_TRUE(RunUntil(io_, [&] { return received.size() >= 2; }, 30s));
  // Gives a frame that should not be forwarded time to show up before the exact count is checked.
  RunFor(io_, 100ms);

  ASSERT_EQ(2u, received.size());
  // Callbacks get the id without the flag bit, while the log line shows the raw 0x847ff085.
  EXPECT_EQ(0x047FF085u, received[0].identifier);
  ASSERT_EQ(2, received[0].length);
  EXPECT_EQ(1, received[0].data[0]);
  EXPECT_EQ(2, received[0].data[1]);
  EXPECT_EQ(0x1FFFFFFFu, received[1].identifier);
  ASSERT_EQ(8, received[1].length);
  EXPECT_EQ(0x88, received[1].data[7]);

  EXPECT_TRUE(log_.Has("INFO", "OnReadSuccess: Got raw frame: id=0x00000123, data-len: 4"));
  EXPECT_TRUE(log_.Has("INFO", "OnReadSuccess: Got raw frame: id=0x20000040, data-len: 8"));
  EXPECT_TRUE(log_.Has("ERROR", "OnReadSuccess: CAN-ERROR: CAN_ERR_BUSOFF | "));
  EXPECT_TRUE(log_.Has("INFO", "OnReadSuccess: Got raw frame: id=0x847ff085, data-len: 2"));
  EXPECT_EQ(1, port_->GetStatus());  // the error frame; no later operation reset it
}

// A busy bus (a frame every 0.2 ms) is read by time, the socket out of the
// event loop; every frame still arrives, in order.
TEST_F(SocketCanVmTest, ABusyBusIsReadInPacedBatchesWithoutLosingAFrame) {
  ASSERT_TRUE(port_->Open());
  std::vector<ICanBusIO::CanMessageRaw> received;
  ASSERT_TRUE(port_->AsyncRead([&](ICanBusIO::CanMessageRaw m) { received.push_back(m); }));
  constexpr unsigned kFrames = 300;
  int generator_rc = -1;
  std::string generator_error;
  std::thread generator([&] {
    try {
      // With -I i the ids count up from 0, so an id is also the frame's sequence number. 300
      // frames with 0.2 ms gaps take about 60 ms.
      generator_rc = RunTool({"cangen", itf_, "-e", "-I", "i", "-L", "1", "-D", "i", "-g", "0.2", "-n",
                              std::to_string(kFrames)});
    } catch (const std::exception& e) {
      // An exception leaving a thread function would end the whole program, so it is carried out
      // as text.
      generator_error = e.what();
    }
  });
  const bool all = RunUntil(io_, [&] { return received.size() >= kFrames; }, 30s);
  // Joined before the first ASSERT, since an early return with a joinable thread calls
  // std::terminate, and before its results are read.
  generator.join();
  ASSERT_EQ("", generator_error);
  ASSERT_EQ(0, generator_rc);
  ASSERT_TRUE(all) << received.size() << " of " << kFrames;
  for (unsigned i = 0; i < kFrames; ++i) EXPECT_EQ(i, received[i].identifier);
  EXPECT_EQ(0, port_->GetStatus());
}

TEST_F(SocketCanVmTest, OpenFailuresLeaveThePortClosed) {
  const struct {
    std::string itf;
    std::string line;
  } cases[] = {
      {down_itf_, "Interface '" + down_itf_ + "' present but not up"},
      {"abcdefghijklmnop", "Not the entire name of the can bus could be written!"},
      {"nosuchcan0", "Error setting interface name: -1"},
  };
  // Each case stops Open at another point: an interface that is down, a name of 16 characters
  // where Linux allows 15, and a well-formed name no interface has.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.itf);
    log_.Clear();
    auto port = SocketCanIO::Create(c.itf, io_);
    EXPECT_FALSE(port->Open());
    EXPECT_EQ(1, port->GetStatus());
    EXPECT_TRUE(log_.Has("ERROR", c.line));
    // Released: the next Open starts afresh instead of reporting "already open".
    EXPECT_FALSE(port->Open());
    EXPECT_EQ(0u, log_.CountContaining("is already open!"));
    EXPECT_FALSE(port->AsyncRead([](ICanBusIO::CanMessageRaw) {}));
  }
}

TEST_F(SocketCanVmTest, LifecycleOnARealSocket) {
  // A write on a closed port opens it.
  ASSERT_TRUE(port_->AsyncWrite(Message(CAN_EFF_FLAG | 0x10, {1})));
  EXPECT_TRUE(log_.Has("ERROR", "Interface '" + itf_ + "' is not open!"));
  EXPECT_TRUE(log_.Has("INFO", "Opening interface '" + itf_ + "'"));
  EXPECT_TRUE(port_->Open());
  EXPECT_TRUE(log_.Has("INFO", "Interface '" + itf_ + "' is already open!"));

  ICanBusIO::CanMessageRaw too_long = Message(CAN_EFF_FLAG | 0x10, {});
  too_long.length = 9;
  EXPECT_FALSE(port_->AsyncWrite(too_long));
  EXPECT_TRUE(log_.Has("ERROR", "Can message has invalid payload length!"));

  EXPECT_TRUE(port_->Close());
  // The pending read is aborted by Close, but its handler runs only with io_, so the status is
  // still 0 here; the handler then logs the error and the status becomes 1.
  EXPECT_EQ(0, port_->GetStatus());
  ASSERT_TRUE(RunUntil(io_, [&] { return log_.CountContaining("OnReadSuccess ERROR: (") > 0; }));
  EXPECT_EQ(1, port_->GetStatus());
  EXPECT_TRUE(port_->Close());
  EXPECT_TRUE(log_.Has("INFO", "Interface '" + itf_ + "' is already closed!"));

  // Reopened, it reads again.
  ASSERT_TRUE(port_->Open());
  std::vector<ICanBusIO::CanMessageRaw> received;
  ASSERT_TRUE(port_->AsyncRead([&](ICanBusIO::CanMessageRaw m) { received.push_back(m); }));
  ASSERT_EQ(0, RunTool({"cansend", itf_, "00000042#AA"}));
  ASSERT_TRUE(RunUntil(io_, [&] { return !received.empty(); }, 30s));
  EXPECT_EQ(0x42u, received[0].identifier);
}

// The link goes away under a port that reads and comes back: the port reads again
// within a second, and says once that the bus was lost and once that it is back.
// Down and up, the port keeps its socket, which holds what came once the link was up;
// removed and added again, the interface is a new one and so is the socket. Last of
// the cases: it takes the interface away for a while.
TEST_F(SocketCanVmTest, APortReadsAgainOnceItsLinkIsBack) {
  using Commands = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Commands away;
    Commands back;
    bool keeps_frames;  // a frame sent at once after the return arrives
  };
  const Case cases[] = {
      {"down and up", {{"ip", "link", "set", itf_, "down"}}, {{"ip", "link", "set", itf_, "up"}}, true},
      {"removed and added again", {{"ip", "link", "del", itf_}},
       {{"ip", "link", "add", "dev", itf_, "type", "vcan"}, {"ip", "link", "set", itf_, "up"}}, false},
  };
  ASSERT_TRUE(port_->Open());
  std::vector<ICanBusIO::CanMessageRaw> received;
  ASSERT_TRUE(port_->AsyncRead([&](ICanBusIO::CanMessageRaw m) { received.push_back(m); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    received.clear();
    for (const auto& command : c.away) {
      ASSERT_EQ(0, RunTool(command));
    }
    ASSERT_TRUE(RunUntil(io_, [&] { return port_->IsBusLost(); }, 10s));
    RunFor(io_, 1s);  // a few checks while the link is away
    EXPECT_EQ(1, port_->GetStatus());
    // Sends fail meanwhile, without a line each: the loss had its line.
    EXPECT_FALSE(port_->AsyncWrite(Message(CAN_EFF_FLAG | 0x10, {1})));
    EXPECT_EQ(1u, log_.CountStartingWith("DEBUG", "AsyncWriteFailed to sent can-frame: "));

    for (const auto& command : c.back) {
      ASSERT_EQ(0, RunTool(command));
    }
    const auto returned = std::chrono::steady_clock::now();
    if (c.keeps_frames) {
      ASSERT_EQ(0, RunTool({"cansend", itf_, "00000041#01"}));
    }
    ASSERT_TRUE(RunUntil(io_, [&] { return !port_->IsBusLost(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - returned, 1s);
    ASSERT_EQ(0, RunTool({"cansend", itf_, "00000042#02"}));
    ASSERT_TRUE(RunUntil(io_, [&] { return !received.empty() && received.back().identifier == 0x42u; }, 10s));
    EXPECT_EQ(c.keeps_frames ? 2u : 1u, received.size());
    if (c.keeps_frames) {
      EXPECT_EQ(0x41u, received.front().identifier);
    }

    EXPECT_EQ(1u, log_.CountStartingWith("ERROR", "Bus lost on interface '" + itf_ + "': "));
    EXPECT_EQ(1u, log_.CountStartingWith("INFO", "Bus back on interface '" + itf_ + "' after "));
    EXPECT_EQ(1u, log_.CountContaining(" s: the link is up"));
    ASSERT_TRUE(port_->AsyncWrite(Message(CAN_EFF_FLAG | 0x10, {1})));
    EXPECT_EQ(0, port_->GetStatus());
  }
}

}  // namespace
