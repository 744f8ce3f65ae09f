#pragma once
// The log client double (the sink the control loops send their values to, Graphite
// on the box): records every value sent, numbers as std::to_string writes them.
//
// Threads: any thread may send and read; every call takes the lock once.

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "domain/devices/ILogClient.h"

namespace testsupport {

class FakeLogClient : public domain::ILogClient {
 public:
  void SendData(const std::string& name, const std::string& value, const boost::posix_time::ptime& time) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back({name, value, time});
  }
  void SendData(const std::string& name, int value, const boost::posix_time::ptime& time) override {
    SendData(name, std::to_string(value), time);
  }
  void SendData(const std::string& name, unsigned int value, const boost::posix_time::ptime& time) override {
    SendData(name, std::to_string(value), time);
  }
  void SendData(const std::string& name, const float& value, const boost::posix_time::ptime& time) override {
    SendData(name, std::to_string(value), time);
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }
  // "name value time" a value, in order (the time as to_simple_string writes it).
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const Value& v : values_) {
      lines.push_back(v.name + " " + v.value + " " + boost::posix_time::to_simple_string(v.time));
    }
    return lines;
  }
  // "name=value" a value, in order.
  std::vector<std::string> NamesAndValues() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> pairs;
    for (const Value& v : values_) {
      pairs.push_back(v.name + "=" + v.value);
    }
    return pairs;
  }

 private:
  struct Value {
    std::string name;
    std::string value;
    boost::posix_time::ptime time;
  };

  std::mutex mutex_;
  std::vector<Value> values_;  // mutex_
};

}  // namespace testsupport
