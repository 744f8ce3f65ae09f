/*
 * Appends events to a line-per-event file through a writer thread and answers queries from a
 * bounded deque in memory. Open reads the older file and then the current one, continues the
 * numbering from the newest event found and starts Run. Append numbers an event, puts its line in
 * pending_ and its copy in memory_ under one lock, then wakes the writer. Run swaps the pending
 * text out, and writes and syncs it unlocked, rotating beforehand when the file is full. Close has
 * Run drain what is pending before it joins the thread.
 */
#include "domain/events/EventLog.h"

#include <fcntl.h>
#include <log4cpp/Category.hh>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "util/Log.h"
#include "util/WholeFile.h"

namespace domain {

constexpr std::size_t EventLog::kFileEvents;
constexpr std::size_t EventLog::kMemoryEvents;

namespace {

// Writes all of text; false on a failure other than an interruption.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take just part of the text, so each turn goes on from the byte after the last
    // one accepted.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Syncs the directory itself: a rename or a new file is an entry in the directory, which an fsync
// of the file need not carry to disk.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

EventLog::EventLog(log4cpp::Category& log, std::string dir, Limits limits, std::function<void()> after_flush)
    : log_(log), dir_(std::move(dir)), limits_(limits), after_flush_(std::move(after_flush)) {}

EventLog::~EventLog() { Close(); }

std::size_t EventLog::ReadFile(const std::string& path, bool cut_tail, std::deque<Event>& events) {
  std::string text;
  // A file that cannot be read counts as an empty one.
  if (!util::ReadWholeFile(path, text)) {
    return 0;
  }
  // The whole lines; a last line without its line feed was cut short.
  std::size_t good_end = 0;
  std::size_t lines = 0;
  std::size_t start = 0;
  std::deque<Event> read;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    ++lines;
    start = end + 1;
  }
  // Only the newest lines are parsed: the rest are counted, and a damaged line among
  // them would have been cut at an earlier start.
  std::size_t index = 0;
  start = 0;
  // With 5000 lines and memory_events at 1000, parsing begins at index 3984 and covers 1016 lines.
  // The comparison comes first because the subtraction is unsigned and would wrap for a short
  // file.
  const std::size_t first_parsed = lines > limits_.memory_events + 16 ? lines - limits_.memory_events - 16 : 0;
  std::size_t kept = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    if (index >= first_parsed) {
      Event event;
      // Numbers must rise strictly within a file: after 41, 42 a second 42 ends the reading just
      // as an unparsable line does.
      if (!ParseEventFileLine(std::string_view(text).substr(start, end - start), &event) ||
          (!read.empty() && event.seq <= read.back().seq)) {
        break;  // everything from here on is a damaged tail
      }
      read.push_back(std::move(event));
      if (read.size() > limits_.memory_events) {
        read.pop_front();
      }
    }
    // Counts skipped lines too, as the result tells Open how full the file is, not how many events
    // were loaded.
    ++kept;
    ++index;
    start = end + 1;
    good_end = start;
  }
  if (good_end < text.size()) {
    OSTREL_LOG(log_, log4cpp::Priority::WARN,
               "Event log: dropping a damaged tail of " << (text.size() - good_end) << " bytes of '" << path
                                                        << "' after " << kept << " events");
    // The current file is opened for appending next, so a torn line left in place would merge with
    // the next event's line, and the following start would drop everything from there.
    if (cut_tail && ::truncate(path.c_str(), static_cast<off_t>(good_end)) != 0) {
      OSTREL_LOG(log_, log4cpp::Priority::ERROR,
                 "Event log: cannot cut the damaged tail of '" << path << "': " << std::strerror(errno));
    }
  }
  // Events from an earlier file are already here; taking just higher numbers keeps the deque
  // ascending, which Newest relies on to stop early.
  for (Event& event : read) {
    if (!events.empty() && event.seq <= events.back().seq) {
      continue;
    }
    events.push_back(std::move(event));
  }
  while (events.size() > limits_.memory_events) {
    events.pop_front();
  }
  return kept;
}

bool EventLog::Open() {
  boost::system::error_code ec;
  boost::filesystem::create_directories(dir_, ec);
  std::deque<Event> events;
  ReadFile(OlderPath(), false, events);
  const std::size_t lines = ReadFile(CurrentPath(), true, events);
  const int fd = ::open(CurrentPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Event log: cannot open '" << CurrentPath() << "': " << std::strerror(errno));
    // running_ is still false here, so a later Close returns at once and joins nothing.
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    last_seq_ = events.empty() ? 0 : events.back().seq;
    memory_.clear();
    memory_.swap(events);
    stop_ = false;
    running_ = true;
  }
  // Both are set before the thread starts; from then on the writer uses them without a lock.
  fd_ = fd;
  lines_in_current_ = lines;
  OSTREL_LOG(log_, log4cpp::Priority::INFO,
             "Event log: " << lines << " events in the current file of '" << dir_ << "', last number " << LastSeq());
  writer_ = std::thread([this] { Run(); });
  return true;
}

void EventLog::Close() {
  {
    // A second Close, such as the destructor's after an explicit one, finds running_ false and
    // does nothing.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_) {
      return;
    }
    stop_ = true;
  }
  wake_.notify_all();
  // Joined with mutex_ released, because Run needs it to take the last batch and to leave its
  // loop.
  writer_.join();
  ::close(fd_);
  fd_ = -1;
  std::lock_guard<std::mutex> guard(mutex_);
  running_ = false;
}

uint64_t EventLog::Append(Event event) {
  if (event.time == 0) {
    event.time = static_cast<int64_t>(std::time(nullptr));
  }
  uint64_t seq;
  {
    // Number, file text and memory entry change under one lock, so concurrent callers cannot put
    // lines in the file out of number order.
    std::lock_guard<std::mutex> guard(mutex_);
    seq = ++last_seq_;
    event.seq = seq;
    // The line is built before the event is moved into memory_, and after seq is set so that the
    // number is in it.
    pending_ += EventFileLine(event);
    pending_ += '\n';
    ++pending_lines_;
    memory_.push_back(std::move(event));
    if (memory_.size() > limits_.memory_events) {
      memory_.pop_front();
    }
  }
  wake_.notify_one();
  return seq;
}

void EventLog::Poke() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    poked_ = true;
  }
  wake_.notify_one();
}

std::vector<Event> EventLog::Newest(const Query& query) const {
  std::vector<Event> result;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = memory_.rbegin(); it != memory_.rend() && result.size() < query.limit; ++it) {
    if (it->seq <= query.after_seq) {
      break;  // numbers fall towards the front
    }
    // An older time skips the event but does not end the walk: times can come from the wall clock,
    // which may be set back, so they need not fall along with the numbers.
    if (it->time >= query.since) {
      result.push_back(*it);
    }
  }
  return result;
}

uint64_t EventLog::LastSeq() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_seq_;
}

void EventLog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || poked_ || !pending_.empty(); });
    // Stopping ends the loop just when nothing is pending; otherwise one more pass writes the
    // batch and comes back here.
    if (pending_.empty() && stop_) {
      break;
    }
    poked_ = false;
    std::string batch;
    // Leaves pending_ empty, so Append can gather the next batch while this one is on its way to
    // the disk.
    batch.swap(pending_);
    const std::size_t lines = pending_lines_;
    pending_lines_ = 0;
    const bool stopping = stop_;
    lock.unlock();
    // Outside the lock: the write and above all the fsync wait for the disk.
    if (lines_in_current_ >= limits_.file_events) {
      Rotate();
    }
    if (fd_ >= 0 && !batch.empty() && (!WriteAll(fd_, batch) || ::fsync(fd_) != 0)) {
      OSTREL_LOG(log_, log4cpp::Priority::ERROR,
                 "Event log: cannot write '" << CurrentPath() << "': " << std::strerror(errno));
    }
    lines_in_current_ += lines;
    if (after_flush_) {
      after_flush_();
    }
    const auto next_flush = std::chrono::steady_clock::now() + limits_.sync_period;
    lock.lock();
    // The wait ignores new lines and pokes, which is what limits the flushes to one a period; a
    // stop ends it early.
    if (!stopping) {
      // Gathers what comes within the period into the next flush.
      wake_.wait_until(lock, next_flush, [this] { return stop_; });
    }
  }
  // Released before the last callback, which may take its caller's lock: that one must come before
  // mutex_. This call also covers a poke that arrived together with the stop.
  lock.unlock();
  if (after_flush_) {
    after_flush_();
  }
}

void EventLog::Rotate() {
  ::close(fd_);
  if (std::rename(CurrentPath().c_str(), OlderPath().c_str()) != 0) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Event log: cannot rotate '" << CurrentPath() << "': " << std::strerror(errno));
  }
  fd_ = ::open(CurrentPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SyncDirectory(dir_);
  lines_in_current_ = 0;
}

}  // namespace domain
