// The emulated CAN port: nodes in this process share one io_service driven by
// the test's thread; other processes (emucan-dump, emucan-send) join the same
// bus directory.
#include <linux/can.h>
#include <linux/can/error.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BusDir.h"
#include "IoHelpers.h"
#include "LogCapture.h"
#include "Subprocess.h"
#include "platform/can/EmulatedCanIO.h"

namespace {

using platform::EmulatedCanIO;
using platform::ICanBusIO;
using namespace std::chrono_literals;

// The length is the full size of data, but at most eight bytes are copied, the room in a frame.
// The empty case skips memcpy because an empty vector may hand out a null pointer.
ICanBusIO::CanMessageRaw Message(uint32_t identifier, std::vector<uint8_t> data) {
  ICanBusIO::CanMessageRaw m;
  m.identifier = identifier;
  m.length = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(m.data, data.data(), std::min<std::size_t>(data.size(), 8));
  return m;
}

// Identifier 0x47FF085 with bytes 1 and 2 becomes "047FF085#0102". The loop trusts m.length, so it
// must not exceed eight.
std::string Text(const ICanBusIO::CanMessageRaw& m) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%08X#", m.identifier);
  std::string text = buffer;
  for (unsigned i = 0; i < m.length; ++i) {
    std::snprintf(buffer, sizeof(buffer), "%02X", m.data[i]);
    text += buffer;
  }
  return text;
}

// A datagram socket bound in the bus directory that the test drives by hand:
// sends odd datagrams, or never reads.
class RawNode {
 public:
  // Binding creates the socket file, so its directory must exist: in the bus directory a node has
  // to have joined first. Nothing here removes the file again; that is left to the port under test
  // or to BusDir.
  explicit RawNode(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = Address(path);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0)
      throw std::runtime_error("cannot bind " + path);
  }
  ~RawNode() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes the socket without removing its file, as a crashed node leaves it.
  void Crash() {
    ::close(fd_);
    // Keeps the destructor from closing the number a second time, when it may already belong to
    // another descriptor.
    fd_ = -1;
  }
  // The call blocks while the peer's queue is full. A test that sends to a port on its own
  // io_service must therefore leave room, since the same thread has to empty that queue.
  bool SendTo(const std::string& peer_path, const void* data, std::size_t size) {
    struct sockaddr_un address = Address(peer_path);
    return ::sendto(fd_, data, size, 0, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) ==
           static_cast<ssize_t>(size);
  }
  // The next datagram, waiting up to timeout; empty when none came.
  std::vector<uint8_t> Receive(std::chrono::milliseconds timeout) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return {};
    // Larger than the 1024 bytes of a full datagram (64 frames of 16), so nothing is cut off
    // unnoticed.
    std::vector<uint8_t> datagram(2048);
    const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
    datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return datagram;
  }
  // MSG_PEEK leaves the datagram in the queue, and MSG_DONTWAIT gives -1 when there is none. Zero
  // counts as pending, because a datagram may be empty.
  bool HasPending() const {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  static struct sockaddr_un Address(const std::string& path) {
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is held back, so the path stays null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
  }
  std::string path_;
  int fd_ = -1;
};

// Handlers run only while a test drives io_ through RunUntil or RunFor, on the test's own thread,
// so the received lists need no lock.
class EmulatedCanIOTest : public ::testing::Test {
 protected:
  struct Node {
    EmulatedCanIO::Ptr port;
    std::vector<ICanBusIO::CanMessageRaw> received;
  };

  Node& Join(const std::string& name) {
    // The read handler keeps a reference to this node. A std::map never moves its elements when
    // others are inserted, so the reference stays valid as more nodes join.
    Node& node = nodes_[name];
    node.port = EmulatedCanIO::Create(bus_.Path(), io_);
    EXPECT_TRUE(node.port->Open());
    EXPECT_TRUE(node.port->AsyncRead([&node](ICanBusIO::CanMessageRaw m) { node.received.push_back(m); }));
    return node;
  }
  // This returns as soon as count frames are there, so it cannot show that no more follow. Tests
  // that need an exact number run io_ a little longer and then compare the size.
  bool WaitFor(Node& node, std::size_t count) {
    return RunUntil(io_, [&] { return node.received.size() >= count; });
  }

  BusDir bus_;
  boost::asio::io_service io_;
  LogCapture log_{"EmulatedCanIO"};
  // Declared last and so destroyed first: the ports go while the io_service, the log capture and
  // the bus directory still exist.
  std::map<std::string, Node> nodes_;
};

TEST_F(EmulatedCanIOTest, FramesTravelBothWaysButNeverBackToTheSender) {
  Node& a = Join("a");
  Node& b = Join("b");
  EXPECT_EQ(2u, bus_.Sockets().size());

  ASSERT_TRUE(a.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x047FF085, {1, 2})));
  ASSERT_TRUE(b.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x1FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8})));
  ASSERT_TRUE(a.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x5, {})));
  ASSERT_TRUE(WaitFor(b, 2));
  ASSERT_TRUE(WaitFor(a, 1));
  // Gives an echo to the sender or a duplicate time to arrive before the exact counts are checked.
  RunFor(io_, 20ms);

  ASSERT_EQ(2u, b.received.size());
  // The flag bit written with the identifier is gone on delivery: 0x847FF085 goes in and
  // 0x047FF085 comes out.
  EXPECT_EQ("047FF085#0102", Text(b.received[0]));
  EXPECT_EQ("00000005#", Text(b.received[1]));
  ASSERT_EQ(1u, a.received.size());
  EXPECT_EQ("1FFFFFFF#0102030405060708", Text(a.received[0]));
  EXPECT_EQ(0, a.port->GetStatus());
  EXPECT_EQ(0, b.port->GetStatus());
}

TEST_F(EmulatedCanIOTest, ReceiversPassOnlyExtendedFrames) {
  Node& sender = Join("sender");
  Node& receiver = Join("receiver");
  // The error frame's identifier 0x044 combines CAN_ERR_CRTL (0x04) and CAN_ERR_BUSOFF (0x40),
  // which is why its log line names both.
  const struct {
    const char* what;
    ICanBusIO::CanMessageRaw frame;
    const char* delivered;  // nullptr: dropped
    int status;
    const char* error_line;
  } cases[] = {
      {"standard", Message(0x123, {0xDE, 0xAD}), nullptr, 0, nullptr},
      {"error", Message(CAN_ERR_FLAG | 0x044, {0, 0, 0, 0, 0, 0, 0, 0}), nullptr, 1,
       "OnReadSuccess: CAN-ERROR: CAN_ERR_CRTL | CAN_ERR_BUSOFF | "},
      {"extended", Message(CAN_EFF_FLAG | 0x00ABCDEF, {9}), "00ABCDEF#09", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    receiver.received.clear();
    // A successful write clears the status a previous case left. After the error case this works
    // because that case's marker, an ordinary frame, has already ended the bus-off.
    ASSERT_TRUE(receiver.port->AsyncWrite(Message(CAN_EFF_FLAG, {})));  // status back to 0
    log_.Clear();
    ASSERT_TRUE(sender.port->AsyncWrite(c.frame));
    // Frames from one sender arrive in order, so once the marker is the last frame received, the
    // frame under test has been either delivered or dropped. No waiting time is needed to prove a
    // drop.
    ASSERT_TRUE(sender.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x1ABCDEF0, {})));  // marker
    ASSERT_TRUE(RunUntil(io_, [&] { return !receiver.received.empty() && receiver.received.back().identifier == 0x1ABCDEF0; }));
    receiver.received.pop_back();
    if (c.delivered) {
      ASSERT_EQ(1u, receiver.received.size());
      EXPECT_EQ(c.delivered, Text(receiver.received[0]));
    } else {
      EXPECT_TRUE(receiver.received.empty());
    }
    // In the error case the status is still 1 although the marker arrived after the error:
    // receiving a frame does not clear it, the next write does.
    EXPECT_EQ(c.status, receiver.port->GetStatus());
    if (c.error_line) {
      EXPECT_TRUE(log_.Has("ERROR", c.error_line));
    }
  }
}

// The emulated controller's bus-off (an error frame on the bus) loses the bus as on
// SocketCAN, once, until frames arrive again; the port reads on meanwhile.
TEST_F(EmulatedCanIOTest, ABusOffLastsUntilFramesArriveAgain) {
  Node& sender = Join("sender");
  Node& receiver = Join("receiver");
  const std::string lost = "Bus lost on interface '" + bus_.Path() + "': the controller is bus-off";
  ASSERT_TRUE(sender.port->AsyncWrite(Message(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0})));
  // A second error frame of another kind, without the bus-off bit, must neither end the loss nor
  // report it again.
  ASSERT_TRUE(sender.port->AsyncWrite(Message(CAN_ERR_FLAG | CAN_ERR_PROT, {0, 0, 0, 0, 0, 0, 0, 0})));
  ASSERT_TRUE(RunUntil(io_, [&] { return log_.CountContaining("OnReadSuccess: CAN-ERROR") == 2; }));
  EXPECT_TRUE(receiver.port->IsBusLost());
  // While the bus is lost a write is still accepted, but unlike a write on a working bus it does
  // not bring the status back to 0.
  ASSERT_TRUE(receiver.port->AsyncWrite(Message(CAN_EFF_FLAG, {})));
  EXPECT_EQ(1, receiver.port->GetStatus());
  EXPECT_EQ(1u, log_.Count("ERROR", lost));

  // An ordinary data frame is what ends the loss. The port was never closed or opened again in
  // between.
  ASSERT_TRUE(sender.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x100, {1})));
  ASSERT_TRUE(WaitFor(receiver, 1));
  EXPECT_FALSE(receiver.port->IsBusLost());
  EXPECT_EQ(1u, log_.CountStartingWith("INFO", "Bus back on interface '" + bus_.Path() + "' after "));
  ASSERT_TRUE(receiver.port->AsyncWrite(Message(CAN_EFF_FLAG, {})));
  EXPECT_EQ(0, receiver.port->GetStatus());
  EXPECT_EQ(1u, log_.Count("ERROR", lost));
}

// A datagram carries one frame or several back to back; anything else is no
// frame of the bus and must not be taken for one.
TEST_F(EmulatedCanIOTest, DatagramsCarryWholeFramesOrAreIgnored) {
  Node& node = Join("node");
  RawNode raw(bus_.Path() + "/raw.bind");  // not a *.sock: nobody sends to it
  const std::string target = node.port->GetSocketPath();
  // Frame i carries identifier 0x100 + i and data byte i, so both order and content can be
  // checked. The extra bytes are zeros at the end: frames(2, 15) is 2 * 16 + 15 = 47 bytes.
  auto frames = [](std::size_t count, std::size_t extra_bytes = 0) {
    std::vector<uint8_t> bytes(count * sizeof(struct can_frame) + extra_bytes, 0);
    for (std::size_t i = 0; i < count; ++i) {
      struct can_frame frame;
      std::memset(&frame, 0, sizeof(frame));
      frame.can_id = CAN_EFF_FLAG | static_cast<uint32_t>(0x100 + i);
      frame.can_dlc = 1;
      frame.data[0] = static_cast<uint8_t>(i);
      std::memcpy(&bytes[i * sizeof(frame)], &frame, sizeof(frame));
    }
    return bytes;
  };
  // The limit is 64 frames, or 1024 bytes. A datagram of 65 frames has 1040 bytes and is reported
  // as "more than 1024", not with its own size.
  const struct {
    const char* name;
    std::vector<uint8_t> datagram;
    std::size_t delivered;
    const char* ignored_line;  // nullptr: delivered
  } cases[] = {
      {"one frame", frames(1), 1, nullptr},
      {"several frames, in order", frames(3), 3, nullptr},
      {"as many as the bus allows", frames(64), 64, nullptr},
      {"empty", {}, 0, "Ignoring datagram of 0 bytes, the bus carries 1 to 64 frames of 16"},
      {"shorter than a frame", std::vector<uint8_t>(5), 0, "Ignoring datagram of 5 bytes"},
      {"a frame and a bit", frames(1, 1), 0, "Ignoring datagram of 17 bytes"},
      {"frames and a part", frames(2, 15), 0, "Ignoring datagram of 47 bytes"},
      {"more frames than the bus allows", frames(65), 0, "Ignoring datagram of more than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.received.clear();
    log_.Clear();
    // The empty case sends a real datagram of zero bytes, which a datagram socket delivers like
    // any other; it must not be taken for the end of the connection.
    ASSERT_TRUE(raw.SendTo(target, c.datagram.data(), c.datagram.size()));
    const auto marker = frames(1);  // a frame after it shows it was read
    ASSERT_TRUE(raw.SendTo(target, marker.data(), marker.size()));
    // One more than the case delivers, for the marker. The loop below stops before it, as the
    // marker's identifier starts again at 0x100.
    ASSERT_TRUE(WaitFor(node, c.delivered + 1));
    RunFor(io_, 5ms);
    ASSERT_EQ(c.delivered + 1, node.received.size());
    for (std::size_t i = 0; i < c.delivered; ++i) {
      EXPECT_EQ(0x100 + i, node.received[i].identifier);
      EXPECT_EQ(i & 0xFF, node.received[i].data[0]);
    }
    if (c.ignored_line) {
      EXPECT_EQ(1u, log_.CountContaining(std::string("OnReadSuccess: ") + c.ignored_line));
    }
  }
  // Ignored datagrams are logged but do not put the port into an error state.
  EXPECT_EQ(0, node.port->GetStatus());
}

TEST_F(EmulatedCanIOTest, AFrameClaimingMoreThanEightBytesIsCutToEight) {
  Node& node = Join("node");
  RawNode raw(bus_.Path() + "/raw.bind");
  struct can_frame frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.can_id = CAN_EFF_FLAG | 0x42;
  // The raw socket bypasses the length check of AsyncWrite, so the receiving side alone has to
  // cope with this length. Without the cut, 200 bytes would be read from a frame that holds eight.
  frame.can_dlc = 200;
  std::memset(frame.data, 0x11, 8);
  ASSERT_TRUE(raw.SendTo(node.port->GetSocketPath(), &frame, sizeof(frame)));
  ASSERT_TRUE(WaitFor(node, 1));
  EXPECT_EQ("00000042#1111111111111111", Text(node.received[0]));
}

// What waits for the writer goes out together, up to what a datagram carries,
// and in the order it was written.
TEST_F(EmulatedCanIOTest, QueuedFramesGoOutTogetherInOrder) {
  Node& sender = Join("sender");
  // The name ends in .sock, so the port treats this socket as a node and sends to it.
  RawNode listener(bus_.Path() + "/listener.sock");
  constexpr uint32_t kFrames = 300;
  // All writes are queued before the listener reads anything, so frames pile up behind the writer
  // and can be sent together.
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(sender.port->AsyncWrite(Message(CAN_EFF_FLAG | i, {})));
  }
  std::vector<uint32_t> identifiers;
  std::size_t datagrams = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // hang guard only
  while (identifiers.size() < kFrames && std::chrono::steady_clock::now() < deadline) {
    const std::vector<uint8_t> datagram = listener.Receive(100ms);
    if (datagram.empty()) continue;
    ++datagrams;
    ASSERT_EQ(0u, datagram.size() % sizeof(struct can_frame));
    ASSERT_LE(datagram.size(), EmulatedCanIO::kMaxFramesPerDatagram * sizeof(struct can_frame));
    for (std::size_t at = 0; at < datagram.size(); at += sizeof(struct can_frame)) {
      struct can_frame frame;
      std::memcpy(&frame, &datagram[at], sizeof(frame));
      // On the bus the identifier still carries CAN_EFF_FLAG; the mask leaves the 29 identifier
      // bits to compare with i.
      identifiers.push_back(frame.can_id & CAN_EFF_MASK);
    }
  }
  ASSERT_EQ(kFrames, identifiers.size());
  for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(i, identifiers[i]);
  // Fewer datagrams than frames means at least one carried several. How many is left open, since
  // it depends on how the threads are scheduled.
  EXPECT_LT(datagrams, kFrames);
  EXPECT_EQ(0, sender.port->GetStatus());
}

TEST_F(EmulatedCanIOTest, OpenCloseAndTheSocketFile) {
  auto port = EmulatedCanIO::Create(bus_.Path() + "/nested/deeper", io_);
  EXPECT_EQ("", port->GetSocketPath());
  ASSERT_TRUE(port->Open());  // creates the directories
  const std::string path = port->GetSocketPath();
  struct stat info;
  ASSERT_EQ(0, ::stat(path.c_str(), &info));
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  // Opening an open port and closing a closed one both succeed and only leave a log line.
  EXPECT_TRUE(port->Open());
  EXPECT_TRUE(log_.Has("INFO", "Interface '" + bus_.Path() + "/nested/deeper' is already open!"));
  EXPECT_TRUE(port->Close());
  EXPECT_NE(0, ::stat(path.c_str(), &info));
  EXPECT_TRUE(port->Close());
  EXPECT_TRUE(log_.Has("INFO", "Interface '" + bus_.Path() + "/nested/deeper' is already closed!"));
  EXPECT_FALSE(port->AsyncRead([](ICanBusIO::CanMessageRaw) {}));

  // A write on a closed port opens it again; dropping the port leaves the bus.
  EXPECT_TRUE(port->AsyncWrite(Message(CAN_EFF_FLAG | 1, {})));
  // The path is fetched again because the reopened port need not have the name it had before.
  const std::string reopened = port->GetSocketPath();
  EXPECT_NE("", reopened);
  // This drops the test's only reference. The port was not closed first, so its socket file has to
  // go with the object itself.
  port.reset();
  EXPECT_NE(0, ::stat(reopened.c_str(), &info));
  EXPECT_EQ(nullptr, EmulatedCanIO::Create("", io_));
}

TEST_F(EmulatedCanIOTest, OpenFailuresLeaveThePortClosed) {
  // A Unix socket path has 108 bytes of room on Linux, which the 120 characters of this directory
  // name already exceed.
  const std::string long_dir = bus_.Root() + "/" + std::string(120, 'x');
  const std::string file = bus_.Root() + "/plain-file";
  ASSERT_EQ(0, ::close(::creat(file.c_str(), 0644)));
  const struct {
    std::string dir;
    std::string line;
  } cases[] = {
      {long_dir, "Open: Bus directory path is too long for a socket: '" + long_dir + "'"},
      {file, "Open: Cannot create bus directory '" + file + "': File exists"},
  };
  for (const auto& c : cases) {
    auto port = EmulatedCanIO::Create(c.dir, io_);
    EXPECT_FALSE(port->Open());
    EXPECT_EQ(1, port->GetStatus());
    EXPECT_TRUE(log_.Has("ERROR", c.line)) << c.line;
    EXPECT_FALSE(port->AsyncRead([](ICanBusIO::CanMessageRaw) {}));
    // A write on a closed port tries to open it, so here it runs into the same failure and returns
    // false.
    EXPECT_FALSE(port->AsyncWrite(Message(CAN_EFF_FLAG, {})));
  }
}

TEST_F(EmulatedCanIOTest, InvalidLengthIsRejected) {
  Node& a = Join("a");
  Node& b = Join("b");
  // The length is set by hand to 9, one above the limit, while the message has no data bytes.
  ICanBusIO::CanMessageRaw too_long = Message(CAN_EFF_FLAG | 1, {});
  too_long.length = 9;
  EXPECT_FALSE(a.port->AsyncWrite(too_long));
  EXPECT_EQ(1, a.port->GetStatus());
  EXPECT_TRUE(log_.Has("ERROR", "Can message has invalid payload length!"));
  RunFor(io_, 20ms);
  EXPECT_TRUE(b.received.empty());
}

TEST_F(EmulatedCanIOTest, NodesThatAreGoneLoseTheirSocketFiles) {
  Node& sender = Join("sender");
  Node& live = Join("live");

  // A node that crashed long ago: its file refuses connections.
  const std::string stale = bus_.Path() + "/stale.sock";
  {
    RawNode crashed(stale);
    crashed.Crash();
  }
  // Sets the file's times to 1000 seconds after the epoch, so it does not look like the file of a
  // node that has just joined.
  const struct timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, stale.c_str(), long_ago, AT_SYMLINK_NOFOLLOW));

  // A node in another process that is killed after it has taken frames.
  Subprocess dump({EMUCAN_DUMP, bus_.Path()});
  std::string line;
  // The test waits for this line before it sends, as a frame written before the tool listens would
  // not reach it. The rest of the line is the path of the tool's socket.
  ASSERT_TRUE(dump.ReadLine(Subprocess::ERR, &line, 10s));
  ASSERT_EQ(0u, line.find("emucan-dump: listening on ")) << line;
  const std::string dump_socket = line.substr(std::strlen("emucan-dump: listening on "));
  ASSERT_TRUE(sender.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x10, {1})));
  // The printed line proves the tool was a working node that took a frame, not one that never
  // joined.
  ASSERT_TRUE(dump.ReadLine(Subprocess::OUT, &line, 10s));
  dump.Signal(SIGKILL);
  ASSERT_NE(-1, dump.Wait(10s));
  struct stat info;
  ASSERT_EQ(0, ::stat(dump_socket.c_str(), &info));  // SIGKILL left it behind

  ASSERT_TRUE(sender.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x11, {2})));
  // The live node has heard both frames, 0x10 and 0x11, so the second is at index 1. Dead nodes
  // must not keep it from the living.
  ASSERT_TRUE(WaitFor(live, 2));
  EXPECT_EQ("00000011#02", Text(live.received[1]));
  // The sender's writer thread tries every node for that frame; the two dead ones go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The files are removed on the writer's thread, not by a handler, so sleeping is enough and io_
  // need not run.
  while (bus_.Sockets().size() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(2u, bus_.Sockets().size());  // the two live nodes
  EXPECT_NE(0, ::stat(stale.c_str(), &info));
  EXPECT_NE(0, ::stat(dump_socket.c_str(), &info));
  EXPECT_EQ(0, sender.port->GetStatus());
}

// Bursts soon after one another make the bus busy: the port then reads by
// time with its socket out of the event loop. Nothing may get lost on the way
// there and back, and closing must release the socket in either state.
TEST_F(EmulatedCanIOTest, ABusyBusIsReadInPacedBatchesWithoutLosingAFrame) {
  Node& node = Join("node");
  RawNode sender(bus_.Path() + "/sender.bind");  // not a node name: the port never sends to it
  // The descriptors are counted with the port closed but the event loop already used once, so that
  // the count after the final Close can be compared exactly.
  ASSERT_TRUE(node.port->Close());  // what stays open, the event loop's own descriptors
  RunFor(io_, 10ms);
  const int descriptors_before = OpenDescriptors();
  ASSERT_TRUE(node.port->Open());
  const std::string path = node.port->GetSocketPath();
  uint32_t sent = 0;
  auto burst = [&](uint32_t frames) {  // no more than the socket's queue holds
    // sent runs on across bursts, so identifiers rise without a gap over the whole test. Each
    // burst is read in full before the next, because SendTo would block on a full queue that only
    // this thread can empty.
    for (uint32_t i = 0; i < frames; ++i, ++sent) {
      struct can_frame frame;
      std::memset(&frame, 0, sizeof(frame));
      frame.can_id = CAN_EFF_FLAG | (0x100 + sent);
      ASSERT_TRUE(sender.SendTo(path, &frame, sizeof(frame)));
    }
    ASSERT_TRUE(WaitFor(node, sent));
  };
  // Each round sends 1 + 3 * 8 = 25 frames with 2 ms between bursts, then falls quiet. The second
  // round shows that the port can turn busy again after going back to waiting.
  for (int round = 0; round < 2; ++round) {
    burst(1);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(2ms);
      burst(8);
    }
    RunFor(io_, 20ms);  // quiet again: back to waiting
  }
  // Another busy spell, this time with no quiet period after it, so that Close meets the port
  // while it is reading by time. With these 9 frames the total is 59, up to identifier 0x13A.
  burst(1);
  std::this_thread::sleep_for(2ms);
  burst(8);
  for (uint32_t i = 0; i < sent; ++i) EXPECT_EQ(0x100 + i, node.received[i].identifier);

  EXPECT_TRUE(node.port->Close());
  RunFor(io_, 10ms);
  // An equal count means the socket was released, even though it was out of the event loop when
  // the port closed.
  EXPECT_EQ(descriptors_before, OpenDescriptors());
}

TEST_F(EmulatedCanIOTest, AReaderThatStopsDoesNotStopTheBus) {
  Node& sender = Join("sender");
  Node& live = Join("live");
  RawNode stuck(bus_.Path() + "/stuck.sock");  // bound, never reads

  // Hang guard only: a sender that waited for the stuck node without bound
  // would never get through these frames.
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(sender.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x100, {static_cast<uint8_t>(i)})));
    // Waiting for the live node after each frame keeps its queue nearly empty, so only the stuck
    // node's queue can fill up and only its frames are dropped.
    ASSERT_TRUE(WaitFor(live, static_cast<std::size_t>(i + 1)));
  }
  // Dropping frames for a node that does not read is not an error of the sender.
  EXPECT_EQ(0, sender.port->GetStatus());
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(i, live.received[static_cast<std::size_t>(i)].data[0]);
  EXPECT_GT(log_.CountContaining("AsyncWrite: Node 'stuck.sock' does not read, frame dropped"), 0u);
  EXPECT_TRUE(stuck.HasPending());  // it was sent to until its queue was full
}

TEST_F(EmulatedCanIOTest, ToolsInOtherProcessesJoinTheBus) {
  Node& node = Join("node");

  Subprocess dump({EMUCAN_DUMP, "-L", "-n", "2", bus_.Path()});
  std::string line;
  ASSERT_TRUE(dump.ReadLine(Subprocess::ERR, &line, 10s));
  ASSERT_NE(std::string::npos, line.find("listening on")) << line;
  ASSERT_TRUE(node.port->AsyncWrite(Message(0x7FF, {1})));  // standard: the dump skips it
  ASSERT_TRUE(node.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x047FF085, {1, 2})));
  ASSERT_TRUE(node.port->AsyncWrite(Message(CAN_EFF_FLAG | 0x00000001, {})));
  // The tool ends after two frames, and the skipped standard frame does not count towards them;
  // otherwise the second line would be absent.
  EXPECT_EQ("bus 047FF085#0102\nbus 00000001#\n", dump.ReadAll(Subprocess::OUT, 10s));
  EXPECT_EQ(0, dump.Wait(10s));

  // The three arguments are a standard frame, an error frame (0x20000000 is CAN_ERR_FLAG, 0x40 is
  // CAN_ERR_BUSOFF) and an extended frame with dots between its bytes. Only the last one reaches
  // the handler.
  Subprocess send({EMUCAN_SEND, bus_.Path(), "123#DEADBEEF", "20000040#0000000000000000", "1ABCDEF0#11.22.33"});
  EXPECT_EQ(0, send.Wait(10s));
  ASSERT_TRUE(WaitFor(node, 1));
  RunFor(io_, 20ms);
  ASSERT_EQ(1u, node.received.size());
  EXPECT_EQ("1ABCDEF0#112233", Text(node.received[0]));
  EXPECT_TRUE(log_.Has("ERROR", "OnReadSuccess: CAN-ERROR: CAN_ERR_BUSOFF | "));

  // An identifier of two digits is refused, and the tool reports it with exit status 2.
  Subprocess bad({EMUCAN_SEND, bus_.Path(), "12#00"});
  EXPECT_EQ(2, bad.Wait(10s));
}

TEST_F(EmulatedCanIOTest, EveryNodeHearsEveryOtherNode) {
  constexpr int kNodes = 6;
  for (int n = 0; n < kNodes; ++n) Join("n" + std::to_string(n));
  // The tool is a listener beside the six nodes and hears all of them, so it ends after 6 * 2 = 12
  // frames.
  Subprocess dump({EMUCAN_DUMP, "-L", "-n", std::to_string(kNodes * 2), bus_.Path()});
  std::string line;
  ASSERT_TRUE(dump.ReadLine(Subprocess::ERR, &line, 10s));

  // Round by round, so no queue ever holds more than one round.
  std::string dumped;
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < kNodes; ++n) {
      ASSERT_TRUE(nodes_["n" + std::to_string(n)].port->AsyncWrite(
          Message(CAN_EFF_FLAG | static_cast<uint32_t>(0x1000 + n), {static_cast<uint8_t>(round)})));
    }
    for (auto& entry : nodes_) {
      // Each node hears the five others: 5 frames after the first round, 10 after the second.
      ASSERT_TRUE(WaitFor(entry.second, static_cast<std::size_t>((kNodes - 1) * (round + 1)))) << entry.first;
    }
    // Reading the tool's six lines here makes the round complete for it as well before the next
    // one starts.
    for (int n = 0; n < kNodes; ++n) {
      ASSERT_TRUE(dump.ReadLine(Subprocess::OUT, &line, 10s));
      dumped += line + "\n";
    }
  }
  RunFor(io_, 20ms);

  for (int n = 0; n < kNodes; ++n) {
    const auto& received = nodes_["n" + std::to_string(n)].received;
    EXPECT_EQ(static_cast<std::size_t>((kNodes - 1) * 2), received.size());
    // Frames of different senders may arrive in any order, so they are sorted by sender first.
    // Within one sender, round 0 must come before round 1.
    std::map<uint32_t, std::vector<int>> by_sender;
    for (const auto& m : received) by_sender[m.identifier].push_back(m.data[0]);
    EXPECT_EQ(0u, by_sender.count(static_cast<uint32_t>(0x1000 + n)));  // never its own
    for (const auto& s : by_sender) EXPECT_EQ((std::vector<int>{0, 1}), s.second) << std::hex << s.first;
  }
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < kNodes; ++n) {
      char expected[32];
      std::snprintf(expected, sizeof(expected), "bus %08X#%02X\n", 0x1000 + n, round);
      // Each line is searched for anywhere in the output, because the order of the nodes within a
      // round is not fixed.
      EXPECT_NE(std::string::npos, dumped.find(expected)) << expected << " in\n" << dumped;
    }
  }
  EXPECT_EQ(0, dump.Wait(10s));
}

}  // namespace
