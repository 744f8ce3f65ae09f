/*
 * Ties a directory on disk to the lifetime of an object, so files opened under its paths should be
 * done with before it goes out of scope.
 */
#pragma once
// A fresh directory below /tmp for one test, removed with its content.

#include <boost/filesystem.hpp>
#include <stdlib.h>
#include <stdexcept>
#include <string>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ostrel-test") {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp replaces the six X in place, so pattern must be writable and afterwards holds the
    // real name.
    if (mkdtemp(&pattern[0]) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports failure instead of throwing out of the destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const boost::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  boost::filesystem::path path_;
};

}  // namespace testsupport
