// The CAN ports under threads: senders on their own threads, handlers on two
// io threads, Close/Open racing with writes and callback registration.
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BusDir.h"
#include "PairedSocketCanIO.h"
#include "platform/can/EmulatedCanIO.h"

namespace {

using platform::EmulatedCanIO;
using platform::ICanBusIO;
using namespace std::chrono_literals;

// An io_service run by two threads for the life of the object.
class IoThreads {
 public:
  // The work guard keeps run() from returning while no handler is pending. The threads start in
  // the constructor body, once both members they depend on exist.
  IoThreads() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    // stop() makes run() return without working off what is still queued, so a handler may never
    // run once the object is going away. The threads are joined before io_ is destroyed, as they
    // still use it.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_service& io() { return io_; }

 private:
  boost::asio::io_service io_;
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The sequence number travels high byte first in two data bytes: 299 is 0x012B and goes out as 01
// 2B. It is unique up to 65535.
ICanBusIO::CanMessageRaw Numbered(uint32_t id, unsigned seq) {
  ICanBusIO::CanMessageRaw m;
  m.identifier = CAN_EFF_FLAG | id;
  m.length = 2;
  m.data[0] = static_cast<uint8_t>(seq >> 8);
  m.data[1] = static_cast<uint8_t>(seq);
  return m;
}

TEST(EmulatedCanIOStressTest, SendersOnTheirOwnThreadsReachEveryNodeInOrder) {
  constexpr int kNodes = 4;
  constexpr unsigned kFrames = 300;
  constexpr unsigned kWindow = 2;  // frames a sender may have in flight: queues never overflow
  BusDir bus;
  IoThreads io;

  std::mutex mutex;
  std::condition_variable progress;
  // next[r][s]: the sequence number receiver r expects next from sender s
  std::vector<std::vector<unsigned>> next(kNodes, std::vector<unsigned>(kNodes, 0));
  std::atomic<int> out_of_order{0};

  std::vector<EmulatedCanIO::Ptr> ports;
  // Every port is open and listening before the first sender starts; a receiver that joined later
  // would miss sequence number 0 and count as out of order.
  for (int r = 0; r < kNodes; ++r) {
    auto port = EmulatedCanIO::Create(bus.Path(), io.io());
    ASSERT_TRUE(port->Open());
    ASSERT_TRUE(port->AsyncRead([&, r](ICanBusIO::CanMessageRaw m) {
      // The identifier arrives without CAN_EFF_FLAG, so 0x102 gives sender 2. Anything below 0x100
      // wraps round to a huge unsigned value and fails the kNodes check instead of indexing next.
      const auto s = m.identifier - 0x100;
      const unsigned seq = (m.data[0] << 8) | m.data[1];
      std::lock_guard<std::mutex> lock(mutex);
      if (s >= kNodes || seq != next[r][s]) ++out_of_order;
      // Expecting seq + 1 even after a gap means that one lost frame is counted once, not again
      // for each later frame.
      if (s < kNodes) next[r][s] = seq + 1;
      progress.notify_all();
    }));
    ports.push_back(port);
  }

  std::vector<std::thread> senders;
  std::atomic<int> failed_writes{0};
  for (int s = 0; s < kNodes; ++s) {
    senders.emplace_back([&, s] {
      for (unsigned seq = 0; seq < kFrames; ++seq) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          progress.wait_for(lock, 30s, [&] {
            // Frames 0 and 1 go out at once; frame 2 waits until every other node has taken frame
            // 0, that is until next[r][s] is 1. After 30 seconds the write goes ahead anyway, so a
            // lost frame shows up in the checks below, not as a hang.
            for (int r = 0; r < kNodes; ++r)
              if (r != s && next[r][s] + kWindow <= seq) return false;
            return true;
          });
        }
        // The write happens outside the lock, so handlers can record their progress meanwhile.
        if (!ports[s]->AsyncWrite(Numbered(0x100 + s, seq))) ++failed_writes;
      }
    });
  }
  for (auto& t : senders) t.join();

  std::unique_lock<std::mutex> lock(mutex);
  const bool all = progress.wait_for(lock, 30s, [&] {
    for (int r = 0; r < kNodes; ++r)
      for (int s = 0; s < kNodes; ++s)
        if (r != s && next[r][s] != kFrames) return false;
    return true;
  });
  EXPECT_TRUE(all);
  for (int r = 0; r < kNodes; ++r) EXPECT_EQ(0u, next[r][r]) << "node " << r << " heard itself";
  EXPECT_EQ(0, out_of_order.load());
  EXPECT_EQ(0, failed_writes.load());
  // A handler still running needs the mutex to finish, so it is released before the callbacks are
  // cleared. They must be cleared because they refer to locals that are destroyed before the io
  // threads stop.
  lock.unlock();
  for (auto& port : ports) port->ClearRegisteredCallbacks();
}

TEST(EmulatedCanIOStressTest, CloseAndOpenRaceWithWritesAndRegistrations) {
  BusDir bus;
  IoThreads io;
  auto listener = EmulatedCanIO::Create(bus.Path(), io.io());
  ASSERT_TRUE(listener->Open());
  std::atomic<int> heard{0};
  ASSERT_TRUE(listener->AsyncRead([&](ICanBusIO::CanMessageRaw) { ++heard; }));

  auto port = EmulatedCanIO::Create(bus.Path(), io.io());
  ASSERT_TRUE(port->Open());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The result is not checked: a write may meet the port at any point between Close and Open.
    for (unsigned i = 0; i < 400 && !stop; ++i) port->AsyncWrite(Numbered(0x1, i));
  });
  std::thread registrar([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      port->AsyncRead([](ICanBusIO::CanMessageRaw) {});
      port->ClearRegisteredCallbacks();
    }
  });
  std::thread echo([&] {  // the listener answers on its own, so the port reads while it is reopened
    for (unsigned i = 0; i < 400 && !stop; ++i) listener->AsyncWrite(Numbered(0x2, i));
  });
  for (int i = 0; i < 50; ++i) {
    port->Close();
    port->Open();
  }
  // All three threads are joined before the final checks, so nothing closes, writes or registers
  // on the port from here on except the test itself.
  stop = true;
  writer.join();
  registrar.join();
  echo.join();

  // Whatever was lost while closed, the port works afterwards.
  ASSERT_TRUE(port->Open());
  const int before = heard;
  ASSERT_TRUE(port->AsyncWrite(Numbered(0x3, 0)));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (heard == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GT(heard.load(), before);
  EXPECT_EQ(0, port->GetStatus());
  // The handler counts into heard, which is destroyed before the io threads are joined.
  listener->ClearRegisteredCallbacks();
}

// SocketCanIO's own locking: writes from worker threads while its read
// handler dispatches on the io threads and the port is closed at the end.
TEST(SocketCanIOStressTest, WritesFromThreadsWhileTheReadLoopRuns) {
  IoThreads io;
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so each recv below returns one whole frame, never
  // parts of two.
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
  auto port = PairedSocketCanIO::Create("pair0", io.io());
  ASSERT_TRUE(port->StartOnDescriptor(fds[0]));
  std::atomic<unsigned> delivered{0};
  ASSERT_TRUE(port->AsyncRead([&](ICanBusIO::CanMessageRaw) { ++delivered; }));

  constexpr unsigned kPerThread = 300;
  // The loop ends after 600 frames, 300 from each of two writers. MSG_NOSIGNAL turns a send to a
  // closed peer into an error, where SIGPIPE would end the test process.
  std::thread loop_back([&] {  // the "bus" hands every frame back to the port
    struct can_frame frame;
    for (unsigned i = 0; i < 2 * kPerThread; ++i) {
      if (::recv(fds[1], &frame, sizeof(frame), 0) != sizeof(frame)) break;
      if (::send(fds[1], &frame, sizeof(frame), MSG_NOSIGNAL) != sizeof(frame)) break;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (unsigned i = 0; i < kPerThread; ++i) EXPECT_TRUE(port->AsyncWrite(Numbered(0x10 + w, i)));
    });
  }
  for (auto& t : writers) t.join();
  loop_back.join();
  // The last frames may still be on their way through the io threads when the loop thread has
  // ended, so the count is polled.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (delivered < 2 * kPerThread && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(2 * kPerThread, delivered.load());
  EXPECT_TRUE(port->Close());
  ::close(fds[1]);
}

}  // namespace
