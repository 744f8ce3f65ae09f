/*
 * Turns key and value pairs into the parameters of a request, runs a node's operation on them and
 * turns the answer back into pairs, so tests can compare whole answers in order. A node under test
 * is given the platform double, which notes the arguments of a settings call before it fails or
 * answers. Tests steer it through its public fields between calls. The recordings grow until a
 * test clears them, and there is no lock.
 */
#pragma once
// Calling resource operations as the REST handler does, and a platform double.

#include <boost/any.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/IPlatform.h"
#include "remoteitf/CallParameter.h"
#include "remoteitf/IResource.h"

namespace settingstest {

using PTree = boost::property_tree::ptree;
using PTreePtr = std::shared_ptr<PTree>;
using KeyValues = std::vector<std::pair<std::string, std::string>>;
using Params = std::vector<remoteitf::CallParameter>;

// What the REST handler passes: the headers, then the query (and form) parameters.
inline Params RequestParams(const KeyValues& values) {
  remoteitf::CallParameter headers;
  headers.type = remoteitf::CallParameter::HTTP_HEADERS;
  auto header_tree = std::make_shared<PTree>();
  header_tree->add("Host", "box");
  headers.data = header_tree;
  remoteitf::CallParameter request;
  request.type = remoteitf::CallParameter::REQUEST_PARAMETERS;
  auto request_tree = std::make_shared<PTree>();
  for (const auto& value : values) {
    // push_back keeps the order and repeated keys and takes the key literally; add would read a
    // dot in it as a path, so a.b would become b below a.
    request_tree->push_back(PTree::value_type(value.first, PTree(value.second)));
  }
  request.data = request_tree;
  return {headers, request};
}

// The result tree of an operation as (key, value) pairs in order.
inline KeyValues ResultOf(const remoteitf::CallParameter& out) {
  // The type is checked before the cast. A plain std::logic_error is not a std::invalid_argument,
  // so a test that expects a refusal does not mistake this for one.
  if (out.type != remoteitf::CallParameter::PROPERTY_TREE) {
    throw std::logic_error("result is not a property tree");
  }
  KeyValues values;
  // The pointer from the cast is a temporary; the tree lives on because out holds it too. Values
  // below the first level are not taken over.
  for (const auto& child : *boost::any_cast<PTreePtr>(out.data)) {
    values.emplace_back(child.first, child.second.data());
  }
  return values;
}

enum class Method { GET, POST };

// GET or POST on a node: the node's Get or Set, as the REST handler maps them.
inline KeyValues Call(const remoteitf::IResource::Ptr& node, Method method, const KeyValues& values) {
  remoteitf::CallParameter out;
  if (method == Method::GET) {
    node->Get(RequestParams(values), &out);
  } else {
    node->Set(RequestParams(values), &out);
  }
  return ResultOf(out);
}

// Records the settings calls; answers as configured. Used on one thread at a time.
class FakePlatform : public platform::IPlatform {
 public:
  platform::IProgramOptions::Ptr GetProgramOptions() override { return nullptr; }

  bool GetEthernetSettings(std::string device, std::map<std::string, std::string>& settings) override {
    ethernet_devices.push_back(device);
    // Comes before has_address, so a throwing platform throws whether or not there is an address.
    if (ethernet_throws) {
      throw std::runtime_error("getifaddrs failed");
    }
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
    applied.push_back({type, ip, subnet, gateway, broadcast});
    if (apply_throws) {
      throw std::runtime_error("rename failed");
    }
    return apply_result;
  }
  bool ApplyDateTimeSettings(std::string date, std::string time) override {
    clock_settings.emplace_back(date, time);
    return !(date.empty() && time.empty());
  }
  void LedSet(StatusLed, bool) override {}
  bool Reboot() override { return true; }

  // mode is the key that a GET on the network props answers as type. A test erases an entry to
  // play a platform that does not report it.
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

}  // namespace settingstest
