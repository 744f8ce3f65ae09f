#pragma once
// Error and status types shared by every library of the server. Header only:
// they are small value types that cross library boundaries by copy.

#include <cstdint>
#include <string>
#include <utility>

namespace generic {

// How Application::Run ended; main() picks the next step from it.
enum ExitStatus {
  GOOD = 0,
  RESTART = 1,
  ERROR_SETUP = 2,
  ERROR_RUN = 3,
  ERROR_MEMORY = 4,
  ERROR_USER = 5,
  // The configuration file exists but cannot be used. Ends the process: retrying cannot
  // help until someone mends the file. 6 is what systemd calls NOTCONFIGURED, and the
  // unit keeps it from restarting (RestartPreventExitStatus=).
  ERROR_CONFIG = 6,
};

// The place in the source that raised an error.
struct SourceInfo {
  SourceInfo(const std::string& file_, uint32_t line_, const std::string& function_)
      : file(file_), line(line_), function(function_) {}
  std::string file;
  uint32_t line;
  std::string function;
};

// Root of the exception family. Deliberately not a std::exception: handlers for
// std::exception must not swallow resource errors.
class Exception {
 public:
  Exception(int code, std::string message, SourceInfo source_info)
      : code_(code), message_(std::move(message)), source_info_(std::move(source_info)) {}
  virtual ~Exception() = default;

  int Code() const { return code_; }
  const std::string& What() const { return message_; }
  const SourceInfo& Where() const { return source_info_; }

  std::string WhatAndWhere() const {
    return "'" + message_ + "' in " + source_info_.file + "(" + std::to_string(source_info_.line) +
           "): " + source_info_.function;
  }

 private:
  int code_;
  std::string message_;
  SourceInfo source_info_;
};

}  // namespace generic

// Every throw of the family looks alike: code 0, the message, and the throw site.
#define OSTREL_THROW(ExceptionType, message) \
  throw ExceptionType(0, (message), ::generic::SourceInfo(__FILE__, __LINE__, __PRETTY_FUNCTION__))
