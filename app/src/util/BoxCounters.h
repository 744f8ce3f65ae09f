#pragma once
// The box's own counters for its metrics: frames, exchanges, Graphite lines, REST
// requests and runs of the application.
//
// One set per process, outside every object that the restart loop re-creates, so
// that a counter never goes back while the process lives (Prometheus takes a
// decrease for a restart of the whole process).
//
// Threads: any thread counts, the metrics scrape reads. Every counter is a relaxed
// atomic: counting costs one locked add on the path that counts (the CAN receive
// path counts once per frame) and takes no lock; a scrape sees each counter on its
// own, with no promise that two counters were read at the same moment.

#include <array>
#include <atomic>
#include <cstdint>

namespace util {

class BoxCounters {
 public:
  using Counter = std::atomic<uint64_t>;

  // Methods the REST requests are counted by; kOtherMethod for every other one.
  enum Method { kGet, kHead, kPost, kPut, kDelete, kOtherMethod, kMethodCount };
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatusCount = 500;  // 100..599

  // CAN frames handed to the bus service, sent by it, refused by the port on
  // sending (full transmit queue, port failed), and received but dropped by the
  // port (error frames, datagrams that are no frame).
  Counter can_frames_received{0};
  Counter can_frames_sent{0};
  Counter can_frames_refused{0};
  Counter can_frames_malformed{0};
  // Request-answer exchanges with devices, and those that ended without an answer.
  Counter exchanges{0};
  Counter exchange_timeouts{0};
  // Graphite lines written to the server, lines lost (no connection, overflow, a
  // failed write), failed connection attempts.
  Counter graphite_lines_sent{0};
  Counter graphite_lines_dropped{0};
  Counter graphite_connect_failures{0};
  // Not a counter: lines the history still has to send Graphite after an outage.
  Counter graphite_backlog_lines{0};
  // Runs of the application after the first one in this process.
  Counter application_restarts{0};

  // "GET" -> kGet etc.; null or anything unlisted -> kOtherMethod.
  static Method MethodOf(const char* method);
  static const char* MethodName(Method method);

  // A REST request answered with status (counted under 599 when outside 100..599).
  void CountRequest(const char* method, int status);
  uint64_t Requests(Method method, int status) const {
    return requests_[method][StatusIndex(status)].load(std::memory_order_relaxed);
  }

  // Seconds since 1970 when the process started (when the counters were first used).
  double StartTimeSeconds() const { return start_time_seconds_; }

  BoxCounters();
  BoxCounters(const BoxCounters&) = delete;
  BoxCounters& operator=(const BoxCounters&) = delete;

 private:
  static int StatusIndex(int status) {
    return status >= kFirstStatus && status < kFirstStatus + kStatusCount ? status - kFirstStatus : kStatusCount - 1;
  }

  const double start_time_seconds_;
  std::array<std::array<Counter, kStatusCount>, kMethodCount> requests_{};
};

// The process's counters.
BoxCounters& Counters();

inline void Count(BoxCounters::Counter& counter, uint64_t amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace util
