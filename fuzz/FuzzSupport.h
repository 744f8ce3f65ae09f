#pragma once
// What every harness shares: a failed property stops the run with a readable line,
// logging is kept quiet, scratch directories live in memory where the machine allows,
// and a strict JSON reader judges what the box renders (a lenient one would accept
// the very faults it is meant to find).

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remoteitf/CallParameter.h"

namespace fuzz {

using PTree = boost::property_tree::ptree;
using PTreePtr = std::shared_ptr<PTree>;

[[noreturn]] inline void Fail(const char* property, const std::string& detail) {
  std::fprintf(stderr, "\nPROPERTY VIOLATED: %s\n  %s\n", property, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// A property that must hold for every input; libFuzzer saves the input that broke it.
#define FUZZ_REQUIRE(condition, detail)       \
  do {                                        \
    if (!(condition)) {                       \
      ::fuzz::Fail(#condition, (detail));     \
    }                                         \
  } while (0)

// Only fatal lines: the harnesses judge behaviour, and formatting thousands of log
// lines per second would cost most of the executions.
inline void QuietLogging() {
  log4cpp::Category::getRoot().removeAllAppenders();
  log4cpp::Category::getRoot().setPriority(log4cpp::Priority::FATAL);
}

// The priorities of the shipped log configuration (config/log.conf: info, the CAN ports
// and the REST handler at warnings), with no appender: every line the box would build
// is built, and goes nowhere. For the harnesses of outside input, whose refusals are
// logged on the way (an error frame's decoded text, a refused request's line).
inline void ShippedLogLevels() {
  QuietLogging();
  log4cpp::Category::getRoot().setPriority(log4cpp::Priority::INFO);
  for (const char* category : {"SocketCanIO", "EmulatedCanIO", "RESTRequestHandler"}) {
    log4cpp::Category::getInstance(category).setPriority(log4cpp::Priority::WARN);
  }
}

// A directory of its own below /dev/shm (or the temporary directory), removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const char* purpose) {
    const boost::filesystem::path base =
        boost::filesystem::is_directory("/dev/shm") ? "/dev/shm" : boost::filesystem::temp_directory_path();
    path_ = base / boost::filesystem::unique_path(std::string("ostrel-fuzz-") + purpose + "-%%%%%%%%");
    boost::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const boost::filesystem::path& Path() const { return path_; }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  boost::filesystem::path path_;
};

// What the REST handler hands a resource: the headers, then the query or form fields.
inline std::vector<remoteitf::CallParameter> RequestParams(std::shared_ptr<PTree> fields,
                                                          std::shared_ptr<PTree> headers = nullptr) {
  if (!headers) {
    headers = std::make_shared<PTree>();
    headers->add("Host", "box");
  }
  return {remoteitf::CallParameter{remoteitf::CallParameter::HTTP_HEADERS, headers},
          remoteitf::CallParameter{remoteitf::CallParameter::REQUEST_PARAMETERS, std::move(fields)}};
}

// Parses text as exactly one JSON value (RFC 8259: no trailing commas, no control
// characters in strings, well-formed UTF-8, escapes decoded, surrogate pairs joined).
// Objects and arrays become children (array elements under empty keys), everything
// else leaf data. False on any deviation.
bool ParseStrictJson(const std::string& text, PTree& out, std::string& error);

// PTreeToJSON's promise for a tree it can render (no node holds both data and
// children): valid JSON that reads back as the same keys and strings.
void RequireJsonRoundTrip(const PTree& tree, const std::string& rendered);

// The same for whatever a resource answered: the rendering must be valid JSON.
void RequireValidJson(const std::string& rendered);

// A tree built from the input: keys and strings of any bytes, nested a few levels.
PTree ConsumeTree(FuzzedDataProvider& input, int depth);

// True when no node of tree has both data and children (what JSON can represent).
bool IsRepresentable(const PTree& tree);

}  // namespace fuzz
