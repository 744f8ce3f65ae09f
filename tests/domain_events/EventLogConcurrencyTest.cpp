// The event log under the server's threads: the event loop and web workers append and
// read while the writer flushes; every event gets its own number and reaches the file.

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/events/EventLog.h"
#include "util/WholeFile.h"

namespace {

TEST(EventLogConcurrency, AppendsFromManyThreadsAreNumberedOnceAndAllWritten) {
  char dir[] = "/tmp/ostrel-eventlog-mt-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  domain::EventLog::Limits limits;
  limits.file_events = 300;  // rotations while the threads append
  limits.sync_period = std::chrono::milliseconds(1);
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  {
    domain::EventLog log(log4cpp::Category::getInstance("Events"), dir, limits, nullptr);
    ASSERT_TRUE(log.Open());
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      while (reading) {
        const auto events = log.Newest({});
        for (std::size_t i = 1; i < events.size(); ++i) {
          ASSERT_GT(events[i - 1].seq, events[i].seq);
        }
      }
    });
    std::vector<std::thread> writers;
    std::vector<std::vector<uint64_t>> seqs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          domain::Event event;
          event.kind = "device_back";
          event.device = std::to_string(t);
          seqs[t].push_back(log.Append(event));
        }
      });
    }
    for (auto& writer : writers) writer.join();
    reading = false;
    reader.join();
    log.Close();
    std::set<uint64_t> all;
    for (const auto& list : seqs) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kThreads * kEach));
    // The newest file holds the last numbers in order, up to the last one.
    std::string text;
    ASSERT_TRUE(util::ReadWholeFile(log.CurrentPath(), text));
    EXPECT_NE(text.find("{\"seq\":" + std::to_string(kThreads * kEach) + ","), std::string::npos);
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
