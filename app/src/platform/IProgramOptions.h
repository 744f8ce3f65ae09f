#pragma once

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The merged settings: command line over JSON file over built-in defaults.
// Filled on the main thread during start-up and only read afterwards, so it has no lock.
class IProgramOptions {
 public:
  using Ptr = std::shared_ptr<IProgramOptions>;

  virtual ~IProgramOptions() = default;

  virtual void AddCmdLineOptions(const int& argc, const char* const argv[]) = 0;
  virtual bool HasOption(std::string key) = 0;
  virtual std::vector<std::string> GetArguments() = 0;
  // Reads a JSON file over what the store holds (the command line stays on top). False
  // when the file is missing or is no JSON: reported on the standard error stream, the
  // store left as it was.
  virtual bool AddJsonFile(std::string path) = 0;
  // The configuration file the server runs on, read the same way, except that only a
  // missing file is reported and skipped (false). One that exists but cannot be read or
  // is no JSON throws ConfigFileError, the store left as it was: running on built-in
  // places instead would look like a factory-new box (another store, empty areas).
  virtual bool AddConfigFile(std::string path) = 0;
  virtual void AddDefaultValues(boost::property_tree::ptree defaults) = 0;
  virtual std::string GetOptionValueImpl(std::string key) = 0;

  // The value at the dotted key converted to T; default_value when the key is
  // empty, absent, holds an empty string or does not convert.
  template <typename T>
  T GetOptionValue(const std::string& key, const T& default_value) {
    try {
      if (key.empty() || !HasOption(key)) {
        return default_value;
      }
      const std::string value = GetOptionValueImpl(key);
      if (value.empty()) {
        return default_value;
      }
      return boost::lexical_cast<T>(value);
    } catch (...) {
      return default_value;
    }
  }
};

}  // namespace platform
