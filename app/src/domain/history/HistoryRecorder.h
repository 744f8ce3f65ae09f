#pragma once
// Records every quick info of every control loop into the history store and offers
// the history to the devices (their "history" nodes, their last-known values).
//
// A quick info costs the event loop one append to a vector under a short lock (about
// 300 instructions, bench/run.sh); the recorder's own thread takes the vector every
// flush interval (30 s by default) and writes it in one transaction. So the disk is
// written 120 times an hour whatever the number of loops, and a crash or power cut
// loses at most the last interval.
//
// Threads: OnQuickInfo runs on the event loop; Node, Samples, Minutes and LoopsOf on
// web-server workers; Start, Stop and LastKnown on the main thread during set-up and
// clean-up. mutex_ guards pending_, writing_, loops_ and stop_; the store guards
// itself. The thread holds no lock while it writes (the write takes milliseconds of
// disk time, and the event loop must never wait for it): the batch it writes stays
// visible to readers in writing_ until it is committed.
// Lock order: mutex_ -> nothing (the store's reader lock is taken without mutex_).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/devices/ILoopHistory.h"
#include "domain/devices/ILoopObserver.h"
#include "domain/history/HistorySample.h"
#include "domain/history/HistoryStore.h"

namespace log4cpp {
class Category;
}

namespace domain {

class HistoryRecorder : public ILoopObserver,
                        public ILoopHistory,
                        public std::enable_shared_from_this<HistoryRecorder> {
 public:
  using Ptr = std::shared_ptr<HistoryRecorder>;

  struct Settings {
    std::string path;                 // the database file
    HistoryStore::Depth depth;
    std::chrono::milliseconds flush{30000};
  };

  explicit HistoryRecorder(Settings settings);
  ~HistoryRecorder() override;

  // Opens the store (see HistoryStore::Open) and starts the thread; false when the
  // store cannot be opened.
  bool Start();
  // Writes what is pending and stops the thread; the store is closed. Idempotent.
  void Stop();

  void OnQuickInfo(const std::string& device_id, const std::string& loop_id, const QuendoQuickInfoMessage& message,
                   bool connected) override;
  ILoopHistory::Ptr History() const override;

  remoteitf::IResource::Ptr Node(const std::string& device_id, const std::string& loop_id) override;
  std::vector<LastKnownLoop> LastKnown(const std::string& device_id) override;

  // Reads of the history nodes: stored and pending samples together.
  std::vector<HistorySample> Samples(uint32_t loop, int64_t from, int64_t to);
  std::vector<HistoryStore::Minute> Minutes(uint32_t loop, int64_t from, int64_t to);
  // The store keys of every loop with a history, ascending.
  std::vector<uint32_t> Loops();
  // The loop numbers of a device that have a history, ascending.
  std::vector<unsigned> LoopsOf(uint32_t device);
  const HistoryStore::Depth& Depth() const { return settings_.depth; }

 private:
  void Run();
  // The samples of loop not yet committed (the batch being written and the pending ones).
  std::vector<HistorySample> Unwritten(uint32_t loop);

  log4cpp::Category& log_;
  const Settings settings_;
  HistoryStore store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<HistorySample> pending_;
  std::vector<HistorySample> writing_;
  // Each loop's newest sample, by store key: the stored ones at start, then every new one.
  std::map<uint32_t, HistorySample> loops_;
  bool stop_ = false;
  bool overflow_logged_ = false;
  std::thread thread_;
};

}  // namespace domain
