// When a CAN port reads next: at once on a quiet bus, on a short timer on a
// busy one, never so late that its receive queue could overflow.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/can/ReadPacer.h"

namespace {

using platform::canio::ReadPacer;
using Next = ReadPacer::Next;
using std::chrono::microseconds;

// Replays scripted reads against a ReadPacer on simulated time, so no case sleeps or depends on
// machine speed. Each table row lists reads as gaps and frame counts; the loop turns the gaps into
// time points, feeds every read to AfterRead in order and checks the last decision alone. Earlier
// reads matter because they build the history that decision rests on.
struct Read {
  int after_us;  // since the previous read
  unsigned frames;
  unsigned frames_per_datagram = 1;  // one on a SocketCAN socket
};

TEST(ReadPacerTest, ReadsAtOnceWhenQuietAndPacesABusyBusByItsQueue) {
  const struct {
    const char* name;
    // Counted in datagrams: with 11 slots and one 8-frame datagram per 1000 us, three quarters is
    // 8.25 datagrams, hence a pause of 8250 us.
    unsigned capacity;
    std::vector<Read> reads;  // the decision after the last one counts
    Next next;
    int pause_us;  // kReadLater only
  } cases[] = {
      {"the first frame is read at once", 64, {{0, 1}}, Next::kWaitReadable, 0},
      {"a read that finds nothing waits", 64, {{0, 5}, {1000, 0}}, Next::kWaitReadable, 0},
      {"a sparse bus is read frame by frame", 64, {{0, 1}, {2000, 1}}, Next::kWaitReadable, 0},
      {"answers to requests sent one at a time are read at once", 64, {{0, 1}, {200, 1}, {200, 1}},
       Next::kWaitReadable, 0},
      {"a few frames do not make a bus busy", 64, {{0, 1}, {300, 3}}, Next::kWaitReadable, 0},
      {"a busy bus is read when three quarters of its queue could be full", 64, {{0, 1}, {1000, 16}},
       Next::kReadLater, 3000},
      {"the pause is capped", 64, {{0, 1}, {1000, 4}}, Next::kReadLater, 10000},
      {"a slow burst does not make a bus busy", 64, {{0, 1}, {8000, 5}}, Next::kWaitReadable, 0},
      {"a shallow queue is not paused for", 8, {{0, 1}, {1000, 8}}, Next::kWaitReadable, 0},
      {"a full batch reads again at once", 64, {{0, 1}, {100, 64}}, Next::kReadNow, 0},
      {"the queue's depth counts at most one batch", 1000, {{0, 1}, {1000, 32}}, Next::kReadLater, 1500},
      {"after a quiet read the rate is forgotten", 64, {{0, 5}, {1000, 0}, {1000, 16}}, Next::kWaitReadable, 0},
      {"an old read says nothing about the rate", 64, {{0, 1}, {60000, 20}}, Next::kWaitReadable, 0},
      {"frames packed in datagrams make a bus busy", 11, {{0, 1}, {1000, 8, 8}}, Next::kReadLater, 8250},
      {"the queue fills by datagrams, not frames", 4, {{0, 1}, {1000, 16, 8}}, Next::kReadLater, 1500},
      {"a full batch of datagrams reads again at once", 64, {{0, 1}, {1000, 128, 2}}, Next::kReadNow, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pacer per row, since the rate it remembers would otherwise leak into the next case.
    ReadPacer pacer(c.capacity);
    ReadPacer::Clock::time_point now{};
    ReadPacer::Decision decision{};
    for (const Read& read : c.reads) {
      now += microseconds(read.after_us);
      // Rounds up, so a partly filled datagram still counts as one: 16 frames at 8 each give 23 /
      // 8 = 2, and an empty read gives 0.
      const unsigned datagrams = (read.frames + read.frames_per_datagram - 1) / read.frames_per_datagram;
      decision = pacer.AfterRead(now, datagrams, read.frames);
    }
    EXPECT_EQ(static_cast<int>(c.next), static_cast<int>(decision.next));
    if (c.next == Next::kReadLater) {
      // Compared as a plain count of microseconds: 48 of 64 slots filling at 16 per 1000 us gives
      // 3000.
      EXPECT_EQ(c.pause_us, decision.pause.count());
    }
  }
}

}  // namespace
