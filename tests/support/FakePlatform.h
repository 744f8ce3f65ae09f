/*
 * Stands in for the real platform in tests of code that reads or changes settings: a test sets the
 * public answer fields, runs the code, then reads the recorded calls. Each settings method records
 * its arguments before it throws or answers, so a failed call is on record too. Nothing is applied
 * to the machine, and the records only grow, so the calls add up while one object is reused.
 */
#pragma once
// The platform double of the settings resources: records the settings calls and
// answers as configured; LEDs and reboot do nothing. It has no program options.
//
// Threads: one thread at a time.

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/IPlatform.h"

namespace testsupport {

class FakePlatform : public platform::IPlatform {
 public:
  // Null, so code given this double must not dereference the answer.
  platform::IProgramOptions::Ptr GetProgramOptions() override { return nullptr; }

  bool GetEthernetSettings(std::string device, std::map<std::string, std::string>& settings) override {
    ethernet_devices.push_back(device);
    if (ethernet_throws) {
      throw std::runtime_error("getifaddrs failed");
    }
    // ethernet_throws wins over this; without an address the caller's map stays as it was.
    if (!has_address) {
      return false;
    }
    for (const auto& entry : ethernet) {
      settings[entry.first] = entry.second;
    }
    return true;
  }
  bool ApplyCanbusSettings(unsigned int bitrate) override {
    bitrates.push_back(bitrate);
    return bitrate != 0;
  }
  bool ApplyEthernetSettings(std::string type, std::string ip, std::string subnet, std::string gateway,
                             std::string broadcast) override {
    // One row of five strings per call, in parameter order, so expectations compare by position.
    applied.push_back({type, ip, subnet, gateway, broadcast});
    if (apply_throws) {
      throw std::runtime_error("rename failed");
    }
    return apply_result;
  }
  bool ApplyDateTimeSettings(std::string date, std::string time) override {
    clock_settings.emplace_back(date, time);
    // Refused only when both are empty; a date alone or a time alone succeeds.
    return !(date.empty() && time.empty());
  }
  void LedSet(StatusLed, bool) override {}
  bool Reboot() override { return true; }

  std::map<std::string, std::string> ethernet = {{"name", "eth0"},          {"ip", "10.0.0.2"},
                                                 {"subnet_mask", "255.0.0.0"}, {"broadcast", "10.255.255.255"},
                                                 {"mode", "dhcp"},          {"gateway", "10.0.0.1"}};
  bool has_address = true;
  bool ethernet_throws = false;
  bool apply_result = true;
  bool apply_throws = false;

  std::vector<std::string> ethernet_devices;
  std::vector<std::vector<std::string>> applied;
  std::vector<unsigned int> bitrates;
  std::vector<std::pair<std::string, std::string>> clock_settings;
};

}  // namespace testsupport
