#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// A configuration file that exists but cannot be used: it cannot be read, or it is
// no JSON. The text is "<path>:<line>:<column>: <reason>" when the reader stopped at a
// place in the file (lines and columns count from 1, a column in bytes) and
// "<path>: <reason>" otherwise, the form compilers and editors understand.
class ConfigFileError : public std::runtime_error {
 public:
  ConfigFileError(const std::string& path, const std::string& reason);
  ConfigFileError(const std::string& path, unsigned long line, unsigned long column, const std::string& reason);

  // 0 when the error is not about a place in the file.
  unsigned long Line() const { return line_; }
  unsigned long Column() const { return column_; }

 private:
  unsigned long line_ = 0;
  unsigned long column_ = 0;
};

}  // namespace platform
