#pragma once
// An event sink that records what it is told, one line a call ("loop_fault 5/0/RTemp_Err
// raised", "graphite_lost <why>"), for tests of the code that reports events. Install it
// with domain::EventSinkInstall to catch what goes through domain::Events().
//
// Threads: the calls may come from any thread; lines_ is guarded.

#include <mutex>
#include <string>
#include <vector>

#include "domain/events/IEventSink.h"

namespace testsupport {

class FakeEventSink : public domain::IEventSink {
 public:
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

  void DeviceFrame() override {}
  void DeviceDiscovered(const std::string& device) override { Add("device_discovered " + device); }
  void DevicesSaved(const std::string& user) override { Add("device_saved " + user); }
  void DeviceLost(const std::string& device, unsigned timeout) override {
    Add("device_lost " + device + " " + std::to_string(timeout));
  }
  void DeviceBack(const std::string& device) override { Add("device_back " + device); }
  void LoopFault(const std::string& device, const std::string& cloop, const std::string& flag,
                 bool raised) override {
    Add("loop_fault " + device + "/" + cloop + "/" + flag + (raised ? " raised" : " cleared"));
  }
  void ErrorStored(const std::string& device, unsigned text_id) override {
    Add("error_stored " + device + " " + std::to_string(text_id));
  }
  void ErrorStateReset(const std::string& device, const std::string& user) override {
    Add("error_state_reset " + device + " " + user);
  }
  void ErrorListCleared(const std::string& device, const std::string& user) override {
    Add("error_list_cleared " + device + " " + user);
  }
  void SettingsChanged(const std::string& what, const std::string& user) override {
    Add("settings_changed " + what + " " + user);
  }
  void GraphiteLost(const std::string& why) override { Add("graphite_lost " + why); }
  void GraphiteBack(const std::string& where) override { Add("graphite_back " + where); }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::move(line));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
