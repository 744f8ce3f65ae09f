/*
 * Turns polled values into samples, holds them in memory until the recorder's thread hands them to
 * the store, and answers reads from both places. A sample goes to pending_ and loops_ at once,
 * moves to writing_ when the thread swaps the two vectors, and leaves writing_ after the store's
 * write has returned. Device and loop ids arrive as text and become numbers, then one store key.
 * Start must come before the thread's work, and the recorder must be owned by a shared_ptr,
 * because History and Node hand out shared pointers to it.
 */
#include "domain/history/HistoryRecorder.h"

#include <log4cpp/Category.hh>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <utility>

#include "domain/history/HistoryNode.h"
#include "util/Util.h"

namespace domain {

namespace {

// 20 minutes of 127 x 4 loops (3.2 MB): a store that cannot write for longer drops
// the oldest samples rather than the box's memory.
constexpr std::size_t kMaxPending = 120000;

// Nine characters at most keep a decimal number below 1,000,000,000, which fits uint32_t. Text
// with a tail such as "12a" is refused, because end then stops at the "a".
bool ParseNumber(const std::string& text, unsigned long& value) {
  if (text.empty() || text.size() > 9) {
    return false;
  }
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

}  // namespace

HistoryRecorder::HistoryRecorder(Settings settings)
    : log_(log4cpp::Category::getInstance("History")), settings_(std::move(settings)), store_(log_) {}

HistoryRecorder::~HistoryRecorder() { Stop(); }

bool HistoryRecorder::Start() {
  if (!store_.Open(settings_.path, settings_.depth)) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Filled before the thread starts, so that loops silent since the restart still have a
    // last-known value.
    for (const HistorySample& sample : store_.LastKnown()) {
      loops_[sample.loop] = sample;
    }
    stop_ = false;
  }
  log_.info("Recording the control loops' history in '" + settings_.path + "' (" +
            std::to_string(loops_.size()) + " loops stored)");
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Setting stop_ under the mutex keeps the thread from missing it between its check and its wait.
// The store closes after the join because Run still writes its last batch.
void HistoryRecorder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
  store_.Close();
}

void HistoryRecorder::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, settings_.flush, [this] { return stop_; });
    // Copied before the write: a stop that arrives while the lock is released leaves this false,
    // so one more round writes what was appended meanwhile.
    const bool stopping = stop_;
    // writing_ is empty here, so pending_ starts again empty, with the capacity of the earlier
    // batch.
    writing_.swap(pending_);
    if (!writing_.empty()) {
      lock.unlock();
      store_.Write(writing_);
      lock.lock();
      writing_.clear();
    }
    if (stopping) {
      return;
    }
  }
}

void HistoryRecorder::OnQuickInfo(const std::string& device_id, const std::string& loop_id,
                                  const QuendoQuickInfoMessage& message, bool /*connected*/) {
  const boost::posix_time::ptime stamp = message.GetTimestamp();
  unsigned long device = 0;
  unsigned long loop = 0;
  if (stamp.is_special() || !ParseNumber(device_id, device) || !ParseNumber(loop_id, loop) || loop > 3) {
    return;
  }
  HistorySample sample;
  sample.time = util::PTimeToTimeT(stamp);
  sample.loop = HistoryStore::Key(static_cast<uint32_t>(device), static_cast<unsigned>(loop));
  sample.record = message.GetQuickInfoData();
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.size() >= kMaxPending) {
    // Drops 12,000 samples in one go, so that the costly shift of the remaining 108,000 is not
    // repeated for each new sample.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(kMaxPending / 10));
    if (!overflow_logged_) {
      overflow_logged_ = true;
      log_.warn("OnQuickInfo: The history is not being written; dropping its oldest samples");
    }
  }
  pending_.push_back(sample);
  loops_[sample.loop] = sample;
}

ILoopHistory::Ptr HistoryRecorder::History() const {
  // shared_from_this gives a pointer to const here, while the interface's reads are not const.
  return std::const_pointer_cast<HistoryRecorder>(shared_from_this());
}

// An empty loop_id asks for the whole device and becomes -1; an id that is no number, or a loop
// above 3, gives null.
remoteitf::IResource::Ptr HistoryRecorder::Node(const std::string& device_id, const std::string& loop_id) {
  unsigned long device = 0;
  unsigned long loop = 0;
  if (!ParseNumber(device_id, device) || (!loop_id.empty() && (!ParseNumber(loop_id, loop) || loop > 3))) {
    return nullptr;
  }
  return std::make_shared<HistoryNode>(shared_from_this(), static_cast<uint32_t>(device),
                                       loop_id.empty() ? -1 : static_cast<int>(loop));
}

std::vector<ILoopHistory::LastKnownLoop> HistoryRecorder::LastKnown(const std::string& device_id) {
  std::vector<LastKnownLoop> known;
  unsigned long device = 0;
  if (!ParseNumber(device_id, device)) {
    return known;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (unsigned loop = 0; loop < 4; ++loop) {
    const auto it = loops_.find(HistoryStore::Key(static_cast<uint32_t>(device), loop));
    if (it != loops_.end()) {
      LastKnownLoop entry;
      entry.loop = loop;
      entry.record = it->second.record;
      entry.stamp = boost::posix_time::from_time_t(static_cast<std::time_t>(it->second.time));
      known.push_back(entry);
    }
  }
  return known;
}

std::vector<HistorySample> HistoryRecorder::Unwritten(uint32_t loop) {
  std::vector<HistorySample> unwritten;
  std::lock_guard<std::mutex> lock(mutex_);
  // The older batch comes first, and one lock covers both, so a swap cannot hide or repeat a
  // sample.
  for (const std::vector<HistorySample>* batch : {&writing_, &pending_}) {
    for (const HistorySample& sample : *batch) {
      if (sample.loop == loop) {
        unwritten.push_back(sample);
      }
    }
  }
  return unwritten;
}

std::vector<HistorySample> HistoryRecorder::Samples(uint32_t loop, int64_t from, int64_t to) {
  // Unwritten runs before the store is read: a batch committed in between is then seen twice and
  // merged, where the opposite order could miss it.
  return store_.Samples(loop, from, to, Unwritten(loop));
}

std::vector<HistoryStore::Minute> HistoryRecorder::Minutes(uint32_t loop, int64_t from, int64_t to) {
  return store_.Minutes(loop, from, to, Unwritten(loop));
}

std::vector<uint32_t> HistoryRecorder::Loops() {
  std::vector<uint32_t> keys;
  std::lock_guard<std::mutex> lock(mutex_);
  keys.reserve(loops_.size());
  for (const auto& loop : loops_) {
    keys.push_back(loop.first);
  }
  return keys;
}

std::vector<unsigned> HistoryRecorder::LoopsOf(uint32_t device) {
  std::vector<unsigned> loops;
  std::lock_guard<std::mutex> lock(mutex_);
  for (unsigned loop = 0; loop < 4; ++loop) {
    if (loops_.count(HistoryStore::Key(device, loop)) != 0) {
      loops.push_back(loop);
    }
  }
  return loops;
}

}  // namespace domain
