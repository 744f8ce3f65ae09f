#pragma once
// The on-disk form of one device's error list, read and written: the file
// errlist_dir/device_id holding
// [{"date":"20161231T235955","text-id":"3","addr":"7"},...] and a newline.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "domain/devices/ErrorData.h"

namespace domain {

// Threads: any. It holds only the file's path, set by the constructor; its user
// orders the writers of the file (ErrorList's persist_lock_ does).
class ErrorListFile {
 public:
  // A file as stat sees it: device, inode, size, modification time.
  struct FileId {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const FileId& other) const {
      return std::tie(device, inode, size, mtime_sec, mtime_nsec) ==
             std::tie(other.device, other.inode, other.size, other.mtime_sec, other.mtime_nsec);
    }
  };

  // Creates errlist_dir (with parents) when missing, failing with boost's
  // filesystem_error when it cannot.
  ErrorListFile(const std::string& errlist_dir, const std::string& device_id);

  std::string Path() const { return path_.string(); }

  // The file's entries, in the file's order, into read (empty when there is no
  // file). Throws what the JSON reader or the calendar throws for a file they
  // refuse (the reader's json_parser_error also for one nested too deep to read, see
  // util/NestingDepth.h), with the entries read before the fault left in read.
  void Read(std::vector<ErrorData>& read) const;

  // The file's text for entries.
  static std::string Render(const std::vector<ErrorData>& entries);
  // The file holds exactly text.
  bool Holds(const std::string& text) const;
  // Replaces the file with text atomically; persistency::AtomicWriteError when it
  // cannot, the file then being left as it was.
  void Write(const std::string& text) const;
  // How the file is recognised as the one a write left: a replacement is a new
  // inode, an edit in place changes the size or the modification time. False when
  // there is no file.
  bool Stat(FileId* id) const;
  // Deletes the file if it is there; boost's filesystem_error when it cannot.
  void Remove() const;

 private:
  // Reads the file as the JSON reader does, keeping what it read up to an error;
  // used for whatever the fast reader of the written form does not take.
  void ReadAnyJson(std::vector<ErrorData>& read) const;

  boost::filesystem::path path_;
};

}  // namespace domain
