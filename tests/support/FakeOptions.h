#pragma once
// Program options for tests: the dotted keys in values, nothing else; empty, it is a
// server started without any options. Reads no file and no command line.

#include <boost/property_tree/ptree.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/IProgramOptions.h"

namespace testsupport {

class FakeOptions : public platform::IProgramOptions {
 public:
  FakeOptions() = default;
  explicit FakeOptions(std::map<std::string, std::string> given) : values(std::move(given)) {}

  std::map<std::string, std::string> values;  // set before the code under test reads them

  void AddCmdLineOptions(const int&, const char* const[]) override {}
  bool HasOption(std::string key) override { return values.count(key) != 0; }
  std::vector<std::string> GetArguments() override { return {}; }
  bool AddJsonFile(std::string) override { return false; }
  bool AddConfigFile(std::string) override { return false; }
  void AddDefaultValues(boost::property_tree::ptree) override {}
  std::string GetOptionValueImpl(std::string key) override {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

}  // namespace testsupport
