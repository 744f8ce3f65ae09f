#pragma once

#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/IProgramOptions.h"

namespace platform {

// Option store: "--key=value" words of the command line over a JSON file over
// built-in defaults, merged into one tree addressed by dotted keys.
// Filled on the main thread during start-up and only read afterwards (no lock).
class ProgramOptions : public IProgramOptions, private boost::noncopyable {
 public:
  static std::shared_ptr<ProgramOptions> Create();

  void AddCmdLineOptions(const int& argc, const char* const argv[]) override;
  bool HasOption(std::string key) override;
  std::vector<std::string> GetArguments() override;
  bool AddJsonFile(std::string path) override;
  bool AddConfigFile(std::string path) override;
  void AddDefaultValues(boost::property_tree::ptree defaults) override;
  std::string GetOptionValueImpl(std::string key) override;

  // "--key=value" or "--key" (empty value) with a dotted key (util::IsDottedKey);
  // anything else is no option.
  static bool ParseProgramOption(const std::string& word, std::string& key, std::string& value);

 private:
  ProgramOptions() = default;

  void OverwriteUnifiedOptions(const std::map<std::string, std::string>& options);

  // Kept so that the command line can be applied again over a file read later.
  std::map<std::string, std::string> cmdline_options_;
  std::vector<std::string> arguments_;
  boost::property_tree::ptree options_;
};

}  // namespace platform
