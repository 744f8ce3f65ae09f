#pragma once
// The box's event log: an append-only file of one JSON line per event, written and
// flushed to disk by a thread of its own, and the newest events in memory for the API.
//
// Depth: the current file takes kFileEvents events, then it becomes the older file
// (replacing the one before) and a new current file starts: the disk holds the newest
// 5,000 to 10,000 events (about 2 MB at 200 bytes a line), oldest dropped first. The
// API answers at most kMemoryEvents at once, newest first, so memory holds only those
// (about 250 kB) and a query never reads the disk.
//
// Durability: a line reaches the file at once and the disk within sync_period (1 s):
// the file is fsync'd at most once a sync period, so a burst of events costs one
// flush a second, and a SIGKILL or power cut loses at most the last second. A write
// cut short leaves a torn last line: Open drops it (and logs it), and the numbers go
// on after the last whole line, so no number is ever given twice.
//
// Threads: Append, Newest and LastSeq run on any thread (event loop, web workers);
// the writer thread owns the file descriptor after Open. mutex_ guards the memory
// events, the pending lines and the numbers; the thread writes and flushes outside
// it (the SD card's fsync takes tens of milliseconds), and calls after_flush there.
// Lock order: callers' locks before mutex_; nothing is called with mutex_ held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/events/Event.h"

namespace log4cpp {
class Category;
}

namespace domain {

class EventLog {
 public:
  static constexpr std::size_t kFileEvents = 5000;
  static constexpr std::size_t kMemoryEvents = 1000;

  struct Limits {
    std::size_t file_events = kFileEvents;
    std::size_t memory_events = kMemoryEvents;
    std::chrono::milliseconds sync_period{1000};
  };
  // Which events a query wants: newer than after_seq, at or after since (seconds
  // since 1970; 0: any), at most limit of them, newest first.
  struct Query {
    uint64_t after_seq = 0;
    int64_t since = 0;
    std::size_t limit = 200;
  };

  // dir holds events.jsonl (current) and events.1.jsonl (older). after_flush runs on
  // the writer thread after each flush (the alarms are saved with the same pace).
  EventLog(log4cpp::Category& log, std::string dir, Limits limits,
           std::function<void()> after_flush);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Reads what the files hold and starts the writer; false (logged) when the
  // directory or the current file cannot be made. Append only after Open.
  bool Open();
  // Flushes what is pending and stops the writer; the log answers queries after it.
  void Close();

  // Numbers event (and stamps it with the wall clock when its time is 0); returns
  // its number.
  uint64_t Append(Event event);
  // Asks the writer for a flush cycle without a line (its after_flush has news).
  void Poke();
  std::vector<Event> Newest(const Query& query) const;
  uint64_t LastSeq() const;

  std::string CurrentPath() const { return dir_ + "/events.jsonl"; }
  std::string OlderPath() const { return dir_ + "/events.1.jsonl"; }

 private:
  // Reads one file's whole lines into events (at most the newest memory_events are
  // kept); a torn or unreadable tail is cut off the file when cut_tail. Returns the
  // number of lines kept.
  std::size_t ReadFile(const std::string& path, bool cut_tail, std::deque<Event>& events);
  void Run();
  // Writer thread: the current file is full: it becomes the older one.
  void Rotate();

  log4cpp::Category& log_;
  const std::string dir_;
  const Limits limits_;
  const std::function<void()> after_flush_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> memory_;
  std::string pending_;
  std::size_t pending_lines_ = 0;
  uint64_t last_seq_ = 0;
  bool stop_ = false;
  bool poked_ = false;
  bool running_ = false;

  // Writer thread only, after Open.
  int fd_ = -1;
  std::size_t lines_in_current_ = 0;
  std::thread writer_;
};

}  // namespace domain
