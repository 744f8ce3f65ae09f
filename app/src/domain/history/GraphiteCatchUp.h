#pragma once
// Sends Graphite the values it missed while it could not be reached, from the
// history: for each loop one value every 30 s with its original stamp (what the loop
// itself sends), oldest first; the part of a gap older than the raw depth as one
// minute average a minute.
//
// Paced so that it neither delays the bus and the REST API nor floods the collector:
// batches of 50 lines, one every 100 ms (500 lines a second; an hour's gap of 127 x 4
// loops, 366,000 lines, takes about 12 minutes). The history is read on the catch-up's
// own thread, 5 minutes of a gap at a time (30,000 lines, about 2 MB, at most); each
// batch is handed to the event loop, where the log client lives. A catch-up line that
// is lost again widens the client's next gap, so it is sent again after the next
// outage too. The lines still to go are ostrel_graphite_backlog_lines on /metrics
// (for the 5 minutes being sent exactly, for the rest of the gap an estimate).
//
// Threads: OnGap runs on the event loop (the client's gap handler); Start and Stop on
// the main thread; the thread runs Drain. mutex_ guards gaps_ and stop_.
// Lock order: mutex_ -> nothing; the history is read without it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "domain/devices/ILogClient.h"

namespace log4cpp {
class Category;
}

namespace domain {

class HistoryRecorder;

class GraphiteCatchUp {
 public:
  // Runs a function on the event loop (io_service::post).
  using Post = std::function<void(std::function<void()>)>;
  // Waits for the given time; false when the catch-up is to stop.
  using Wait = std::function<bool(std::chrono::milliseconds)>;

  struct Settings {
    std::size_t batch_lines = 50;
    std::chrono::milliseconds batch_interval{100};
    std::chrono::seconds chunk{300};
  };

  GraphiteCatchUp(std::shared_ptr<HistoryRecorder> recorder, ILogClient::Ptr sink, Post post, Settings settings);
  ~GraphiteCatchUp();
  GraphiteCatchUp(const GraphiteCatchUp&) = delete;
  GraphiteCatchUp& operator=(const GraphiteCatchUp&) = delete;

  void Start();
  void Stop();

  // A gap of lost lines, stamps [from, to] as seconds taken literally (local time).
  void OnGap(int64_t from, int64_t to);
  // Sends every queued gap on the calling thread, waiting with wait between batches;
  // returns when none is left or wait said stop.
  void Drain(const Wait& wait);

 private:
  bool NextGap(std::pair<int64_t, int64_t>& gap);

  log4cpp::Category& log_;
  const std::shared_ptr<HistoryRecorder> recorder_;
  const ILogClient::Ptr sink_;
  const Post post_;
  const Settings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<int64_t, int64_t>> gaps_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace domain
