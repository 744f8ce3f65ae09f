#pragma once
// The box's copy of one field-bus device's error memory: the resource "errlist" of
// the device, kept in a JSON file per device.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domain/devices/ErrorData.h"
#include "domain/devices/ErrorListFile.h"
#include "remoteitf/Resource.h"

namespace log4cpp {
class Category;
}

namespace domain {

// "%Y-%m-%d %H:%M:%S" (no fractional seconds); special values in Boost's text form.
std::string PTimeToString(const boost::posix_time::ptime& time);

// Entries without duplicates, in time order, at most 1024 (the oldest go first).
//
// The list decides what is kept and when the file is written; ErrorListFile knows
// the file's form.
//
// Threads: StoreNewError and Persist run on the event loop, Get and Clear on web-server
// worker threads; every member below the lock is guarded by it. The file object is
// set by the constructor; its writes are ordered by persist_lock_. A change of the
// entries or the error state is counted in ListChanges once made (the device list
// shows both).
class ErrorList : public remoteitf::Resource {
 public:
  using Ptr = std::shared_ptr<ErrorList>;

  using ErrorData = domain::ErrorData;

  static constexpr std::size_t kMaxEntries = 1024;

  // Creates errlist_dir (with parents) when missing, failing with boost's
  // filesystem_error when it cannot, and loads errlist_dir/device_id.
  ErrorList(std::string resource_id, std::string errlist_dir, std::string device_id);
  ~ErrorList() override;

  static Ptr Create(std::string resource_id, std::string errlist_dir, std::string device_id);

  // True when the entry was not in the list yet; sets the error state then.
  bool StoreNewError(ErrorData entry);
  // Writes the file (replacing it atomically); failures are logged. A list that
  // has not changed since its last write is not written again while the file it
  // wrote is still there as written.
  void Persist();
  // Empties the list, clears the error state and deletes the file; false on failure.
  bool Clear();
  // 1 when a new entry arrived since the last reset, else 0.
  int GetErrorState();
  void ResetErrorState();
  // Sets the error state for an error the device still reports, whether or not its
  // entry is new to the list.
  void SetErrorState();

  // The entries as a JSON array of {"date", "text-id", "addr"}, rendered (JSON_TEXT).
  // p_out must be empty (NONE).
  void Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) override;

  // Loads the file; called by the constructor. The entries join those already held.
  void ReadErrorsFromStorage();

  // A copy of the entries in order.
  std::vector<ErrorData> Entries();
  std::size_t Count();

 private:
  // The file is still the one the last successful Persist wrote, with the
  // entries as of change count changes. Needs persist_lock_.
  bool WrittenFileHolds(uint64_t changes);

  const ErrorListFile file_;
  // Sorted and free of duplicates. A flat array of 16-byte entries rather than a tree:
  // 127 devices with full lists took 8 MiB as tree nodes against 2 MiB in arrays.
  std::vector<ErrorData> entries_;
  bool error_state_ = false;
  // Counts the changes of the entries, so that Persist can tell an unchanged list.
  uint64_t changes_ = 0;
  log4cpp::Category& log_;
  // The file the last successful Persist left (persist_lock_): which change of the
  // entries it holds and how to recognise it. The devices persist every minute
  // whether anything changed or not, and each write costs an fsync and wears the
  // board's SD card.
  struct WrittenFile {
    bool valid = false;
    uint64_t changes = 0;
    ErrorListFile::FileId file;
  };
  WrittenFile written_;
  // Lock order: persist_lock_ -> lock_. persist_lock_ orders the file's writers
  // (Persist, Clear); lock_ guards the entries and the error state.
  std::mutex persist_lock_;
  std::recursive_mutex lock_;
};

}  // namespace domain
