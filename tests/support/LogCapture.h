#pragma once
// Records what one log4cpp category logs while in scope. The category's priority is
// set for that time, so tests can also show what a quieter setting leaves out.

#include <algorithm>
#include <atomic>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class LogCapture {
 public:
  struct Line {
    std::string priority;  // "DEBUG", "INFO", "ERROR", ...
    std::string message;

    bool operator==(const Line& other) const { return priority == other.priority && message == other.message; }
    // Lets gtest show a line as it would be logged.
    friend std::ostream& operator<<(std::ostream& os, const Line& line) {
      return os << line.priority << " " << line.message;
    }
  };

  explicit LogCapture(const std::string& category, log4cpp::Priority::Value priority = log4cpp::Priority::DEBUG)
      : category_(log4cpp::Category::getInstance(category)),
        old_priority_(category_.getPriority()),
        appender_(std::make_unique<Appender>(this)) {
    category_.setPriority(priority);
    // Passed by reference, which leaves ownership with this object; log4cpp would delete an
    // appender passed by pointer.
    category_.addAppender(*appender_);
  }
  ~LogCapture() {
    // Must come before the members go, or the category would keep a dangling appender.
    category_.removeAppender(appender_.get());
    category_.setPriority(old_priority_);
  }
  // The appender points back to this object, so a copy would not receive any lines.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& line : Lines()) messages.push_back(line.message);
    return messages;
  }
  // Whether a line with exactly this priority and message was logged.
  bool Has(const std::string& priority, const std::string& message) const { return Count(priority, message) > 0; }
  std::size_t Count(const std::string& priority, const std::string& message) const {
    return CountIf([&](const Line& l) { return l.priority == priority && l.message == message; });
  }
  // An empty prefix counts every line of the priority.
  std::size_t CountStartingWith(const std::string& priority, const std::string& prefix) const {
    return CountIf(
        [&](const Line& l) { return l.priority == priority && l.message.compare(0, prefix.size(), prefix) == 0; });
  }
  std::size_t CountContaining(const std::string& part) const {
    return CountIf([&](const Line& l) { return l.message.find(part) != std::string::npos; });
  }
  // Whether a line with exactly this message was logged, at any priority.
  bool Contains(const std::string& message) const {
    return CountIf([&](const Line& l) { return l.message == message; }) > 0;
  }
  // Every message, one a line: what a failed expectation shows.
  std::string All() const {
    std::string all;
    for (const auto& line : Lines()) all += line.message + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  template <typename Predicate>
  std::size_t CountIf(Predicate predicate) const {
    // One copy supplies both iterators, and the predicate runs without the lock held.
    const auto lines = Lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), predicate));
  }

  class Appender : public log4cpp::AppenderSkeleton {
   public:
    explicit Appender(LogCapture* owner)
        : log4cpp::AppenderSkeleton("capture-" + std::to_string(counter_++)), owner_(owner) {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    // The caller hands over ownership, and since no layout is used it is deleted here.
    void setLayout(log4cpp::Layout* layout) override { delete layout; }

   protected:
    void _append(const log4cpp::LoggingEvent& event) override {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->lines_.push_back({log4cpp::Priority::getPriorityName(event.priority), event.message});
    }

   private:
    static inline std::atomic<int> counter_{0};
    LogCapture* owner_;
  };

  log4cpp::Category& category_;
  log4cpp::Priority::Value old_priority_;
  // Mutable so that the const queries can lock it.
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::unique_ptr<Appender> appender_;
};
