#include "util/LogRepeatSummaries.h"

#include <log4cpp/Appender.hh>
#include <log4cpp/Filter.hh>
#include <log4cpp/LoggingEvent.hh>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/RepeatSummary.h"
#include "util/Util.h"

namespace util {

namespace {

const char kPrefix[] = "ostrel.repeats.";
const std::chrono::seconds kTimerPeriod(1);

// Set while a filter writes a summary through its appender, whose doAppend asks the
// same filter again.
thread_local bool t_writing_summary = false;

class RepeatFilter : public log4cpp::Filter {
 public:
  RepeatFilter(log4cpp::Appender& appender, const RepeatSummary::Settings& settings)
      : appender_(appender), summary_(settings) {}
  ~RepeatFilter() override;

  log4cpp::Appender& Target() const { return appender_; }

  void Expire(RepeatSummary::Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write(summary_.Expire(now));
  }
  void Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    Write(summary_.Flush());
  }

 protected:
  Decision _decide(const log4cpp::LoggingEvent& event) override {
    if (t_writing_summary) {
      return NEUTRAL;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<RepeatSummary::Line> summary;
    const bool show =
        summary_.Take(event.categoryName, event.priority, event.message, RepeatSummary::Clock::now(), &summary);
    Write(summary);
    return show ? NEUTRAL : DENY;
  }

 private:
  void Write(const std::optional<RepeatSummary::Line>& line) {
    if (!line) {
      return;
    }
    t_writing_summary = true;
    try {
      appender_.doAppend(log4cpp::LoggingEvent(line->category, line->message, "", line->priority));
    } catch (...) {
      // A log line that cannot be written is lost like any other.
    }
    t_writing_summary = false;
  }

  log4cpp::Appender& appender_;
  std::mutex mutex_;  // guards summary_, and orders the summary before the line after it
  RepeatSummary summary_;
};

// The filters installed, and the timer that expires their windows. One per process,
// as log4cpp's appenders are; made at the first Install, after log4cpp's own statics,
// so it ends (taking its filters off) before log4cpp deletes the appenders at exit.
class Registry {
 public:
  static Registry& Instance() {
    static Registry registry;
    return registry;
  }
  ~Registry() { Remove(); }

  void Add(std::unique_ptr<RepeatFilter> filter) {
    log4cpp::Appender& appender = filter->Target();
    RepeatFilter* raw = filter.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      filters_.push_back(raw);
      if (!timer_.joinable()) {
        stop_ = false;
        timer_ = std::thread([this] { RunTimer(); });
      }
    }
    // The appender owns its filters. PropertyConfigurator sets none; one set
    // otherwise keeps deciding first.
    if (log4cpp::Filter* existing = appender.getFilter()) {
      existing->appendChainedFilter(filter.release());
    } else {
      appender.setFilter(filter.release());
    }
  }

  void Forget(RepeatFilter* filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
  }

  void Remove() {
    std::vector<RepeatFilter*> filters;
    std::thread timer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      filters.swap(filters_);
      stop_ = true;
      timer.swap(timer_);
    }
    wake_.notify_all();
    if (timer.joinable()) {
      timer.join();
    }
    for (RepeatFilter* filter : filters) {
      filter->Flush();
      Detach(filter);  // deletes it
    }
  }

 private:
  Registry() = default;

  static void Detach(RepeatFilter* filter) {
    log4cpp::Appender& appender = filter->Target();
    log4cpp::Filter* head = appender.getFilter();
    // The filter is the last of its chain (Add appends it), so nothing after it goes too.
    if (head == filter) {
      appender.setFilter(nullptr);
      return;
    }
    for (log4cpp::Filter* link = head; link != nullptr; link = link->getChainedFilter()) {
      if (link->getChainedFilter() == filter) {
        link->setChainedFilter(nullptr);
        return;
      }
    }
  }

  void RunTimer() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kTimerPeriod, [this] { return stop_; })) {
      const auto now = RepeatSummary::Clock::now();
      for (RepeatFilter* filter : filters_) {
        filter->Expire(now);
      }
    }
  }

  std::mutex mutex_;  // guards filters_, stop_ and timer_
  std::condition_variable wake_;
  std::vector<RepeatFilter*> filters_;
  bool stop_ = false;
  std::thread timer_;
};

RepeatFilter::~RepeatFilter() { Registry::Instance().Forget(this); }

// The ostrel.repeats.* keys of a log4cpp properties file: "key=value" lines, '#' comments.
std::map<std::string, std::string> ReadKeys(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    boost::algorithm::trim(line);
    const std::string::size_type equals = line.find('=');
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0 || equals == std::string::npos) {
      continue;
    }
    std::string key = line.substr(sizeof kPrefix - 1, equals - (sizeof kPrefix - 1));
    std::string value = line.substr(equals + 1);
    boost::algorithm::trim(key);
    boost::algorithm::trim(value);
    keys[key] = value;
  }
  return keys;
}

unsigned Number(const std::map<std::string, std::string>& keys, const std::string& key, unsigned fallback) {
  const auto it = keys.find(key);
  if (it == keys.end()) {
    return fallback;
  }
  try {
    const unsigned long value = std::stoul(it->second);
    return value >= 1 && value <= 86400 ? static_cast<unsigned>(value) : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

std::size_t LogRepeatSummaries::Install(const std::string& path) {
  const std::map<std::string, std::string> keys = ReadKeys(path);
  const auto names = keys.find("appenders");
  if (names == keys.end()) {
    return 0;
  }
  RepeatSummary::Settings settings;
  settings.window = std::chrono::seconds(Number(keys, "window_seconds", 10));
  settings.shown = Number(keys, "shown", settings.shown);
  std::vector<std::string> pieces;
  SplitString(names->second, ',', pieces);
  std::size_t installed = 0;
  for (std::string& name : pieces) {
    boost::algorithm::trim(name);
    if (log4cpp::Appender* appender = name.empty() ? nullptr : log4cpp::Appender::getAppender(name)) {
      Registry::Instance().Add(std::make_unique<RepeatFilter>(*appender, settings));
      ++installed;
    }
  }
  return installed;
}

void LogRepeatSummaries::Remove() { Registry::Instance().Remove(); }

}  // namespace util
