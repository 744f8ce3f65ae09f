#pragma once
// A fresh bus directory per test, removed with everything in it afterwards.

#include <dirent.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

class BusDir {
 public:
  BusDir() {
    char templ[] = "/tmp/ostrel-canbus-XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    path_ = root_ + "/bus";
  }
  ~BusDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root_, ignored);
  }
  BusDir(const BusDir&) = delete;
  BusDir& operator=(const BusDir&) = delete;

  // The bus directory itself does not exist until the first node joins.
  const std::string& Path() const { return path_; }
  const std::string& Root() const { return root_; }

  // File names of the nodes' sockets ("*.sock").
  std::vector<std::string> Sockets() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path_.c_str())) {
      while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }

 private:
  std::string root_;
  std::string path_;
};
