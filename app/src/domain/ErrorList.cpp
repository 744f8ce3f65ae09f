/*
 * Keeps one device's errors in memory as a set without duplicates and mirrors it to a JSON file
 * named after the device. The constructor loads the file, StoreNewError adds entries in memory
 * only, Persist writes the whole list back, and Clear empties both memory and disk. Beside the
 * entries runs an error flag, raised by a new entry or by SetErrorState and dropped by Clear or
 * ResetErrorState. One recursive mutex guards entries and flag, also during file access, so
 * callers on other threads wait while the disk is busy.
 */
#include "domain/ErrorList.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <exception>
#include <locale>
#include <log4cpp/Category.hh>
#include <sstream>
#include <stdexcept>

#include "persistency/AtomicFile.h"

namespace domain {

namespace pt = boost::property_tree;

namespace {

// Building a time facet is expensive; one locale serves every call and thread.
const std::locale& ListTimeLocale() {
  // The locale owns the facet and deletes it with its last copy, so the bare new needs no delete.
  // A function-local static is initialised once even when several threads arrive together.
  static const std::locale locale(std::locale::classic(),
                                  new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S"));
  return locale;
}

// One entry as a compact JSON object, e.g. {"date":"20161231T235955","text-id":"3","addr":"7"}.
std::string EntryToJson(const ErrorList::ErrorData& entry) {
  pt::ptree object;
  // Basic ISO form with a 'T' between date and time, the form ReadErrorsFromStorage splits again.
  // Changing one side makes stored lists unreadable.
  object.put("date", boost::posix_time::to_iso_string(entry.timestamp));
  object.put("text-id", std::to_string(entry.text_id));
  object.put("addr", std::to_string(entry.address));
  std::ostringstream out;
  pt::write_json(out, object, false);
  std::string text = out.str();
  // Drops the line end write_json may add, so that Persist can join the objects with commas.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

}  // namespace

// Gives the readable form used for clients, e.g. 2016-12-31 23:59:55, not the form stored in the
// file.
std::string PTimeToString(const boost::posix_time::ptime& time) {
  std::ostringstream out;
  out.imbue(ListTimeLocale());
  out << time;
  return out.str();
}

// file_path_ first names the directory and becomes the device's file only after the append below.
// A directory that cannot be created makes the constructor throw, while an unreadable list is only
// logged and leaves the object usable.
ErrorList::ErrorList(std::string resource_id, std::string errlist_dir, std::string device_id)
    : remoteitf::Resource(std::move(resource_id)),
      file_path_(errlist_dir),
      log_(log4cpp::Category::getInstance("ErrorList-Device-" + device_id)) {
  if (!boost::filesystem::exists(file_path_)) {
    boost::filesystem::create_directories(file_path_);
  }
  file_path_ /= device_id;
  ReadErrorsFromStorage();
}

// Entries stored since the last Persist are deliberately not written here: the device
// decides when its list is persisted.
ErrorList::~ErrorList() = default;

ErrorList::Ptr ErrorList::Create(std::string resource_id, std::string errlist_dir, std::string device_id) {
  return std::make_shared<ErrorList>(std::move(resource_id), std::move(errlist_dir), std::move(device_id));
}

// Adds to entries_ without raising error_state_, so a list loaded at start does not count as a new
// error.
void ErrorList::ReadErrorsFromStorage() {
  if (log_.isDebugEnabled()) {
    log_.debug("ReadErrorsFromStorage: ENTER");
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
      // No file is a normal case, as after Clear: the list stays empty and nothing is logged as an
      // error.
      if (boost::filesystem::exists(file_path_)) {
        pt::ptree content;
        pt::read_json(file_path_.string(), content);
        // Files hold an array; a top-level object with unnamed members is read the same way.
        for (const auto& element : content) {
          // A missing member or a value that does not convert, such as 70000 for the 16-bit
          // text-id, throws and ends the loop. Entries read before it stay in the list.
          const std::string date = element.second.get<std::string>("date");
          ErrorData entry;
          entry.address = element.second.get<uint32_t>("addr");
          entry.text_id = element.second.get<uint16_t>("text-id");
          entry.timestamp = boost::date_time::parse_iso_time<boost::posix_time::ptime>(date, 'T');
          entries_.emplace(entry, 0);
        }
      }
    } catch (const std::exception& e) {
      log_.error(std::string("Error while reading persisted error list: ") + e.what());
    } catch (...) {
      log_.error("Unknown error while reading persisted error list ");
    }
  }
  if (log_.isDebugEnabled()) {
    log_.debug("ReadErrorsFromStorage: EXIT");
  }
}

// Returns true when the entry was not in the list yet, judged before the trimming below. A
// duplicate returns false and leaves the error flag as it was.
bool ErrorList::StoreNewError(ErrorData entry) {
  if (log_.isDebugEnabled()) {
    log_.debug("StoreNewError: ENTER");
  }
  bool inserted = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The data is all in the key; the mapped 0 is a filler that no code here reads.
    inserted = entries_.emplace(entry, 0).second;
    if (inserted) {
      error_state_ = true;
    }
    // Removes entries from the front in the container's order. A loop, not a single erase, because
    // loading does not apply the limit and a stored list may exceed it by more than one.
    while (entries_.size() > kMaxEntries) {
      entries_.erase(entries_.begin());
    }
  }
  if (log_.isDebugEnabled()) {
    log_.debug("StoreNewError: EXIT");
  }
  return inserted;
}

// Failures are logged and not reported to the caller. The debug setting is read once, so the ENTER
// and EXIT lines match even if the level changes meanwhile.
void ErrorList::Persist() {
  const bool debug = log_.isDebugEnabled();
  if (debug) {
    log_.debug("Persist: ENTER");
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
      if (debug) {
        log_.debug("Persist: Start persisting");
      }
      // The array is put together by hand because write_json cannot write one at the top level.
      // Two entries give [{...},{...}], and an empty list gives [], which reads back as no
      // entries.
      std::string json = "[";
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (debug) {
          log_.debug("Persist: Read entry " + boost::posix_time::to_simple_string(it->first.timestamp));
        }
        if (it != entries_.begin()) {
          json += ',';
        }
        json += EntryToJson(it->first);
      }
      json += "]\n";

      const std::string path = file_path_.string();
      if (debug) {
        log_.debug("Persist: Opening file " + path);
        log_.debug("Persist: Writing file " + path);
      }
      // The new list goes to a temporary file that replaces the old one only once it
      // is complete on disk: a crash or a full disk keeps the previous list.
      try {
        persistency::ReplaceFileAtomically(path, json);
      } catch (const persistency::AtomicWriteError& e) {
        // Only a failure to open gets its own message; later stages are rethrown to the handlers
        // of the outer try.
        if (e.GetStage() != persistency::AtomicWriteError::OPEN) {
          throw;
        }
        log_.error("Failed to open file for persisting error list.");
        if (debug) {
          log_.debug("Persist: EXIT");
        }
        return;
      }
      if (debug) {
        log_.debug("Persist: Closed file " + path);
      }
    } catch (const std::exception& e) {
      log_.error(std::string("Error while persisting error list: ") + e.what());
    } catch (...) {
      log_.error("Unknown error while persisting error list: ");
    }
  }
  if (debug) {
    log_.debug("Persist: EXIT");
  }
}

// Memory is emptied before the file is removed. If the removal fails, the result is false although
// the list and flag are already reset, and the remaining file is loaded again by the next
// ErrorList for this device.
bool ErrorList::Clear() {
  if (log_.isDebugEnabled()) {
    log_.debug("Clear: ENTER");
  }
  bool cleared = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
      entries_.clear();
      error_state_ = false;
      if (boost::filesystem::exists(file_path_)) {
        boost::filesystem::remove(file_path_);
      }
      cleared = true;
    } catch (const std::exception& e) {
      log_.error(std::string("Error while clearing error list: ") + e.what());
    } catch (...) {
      log_.error("Unknown error while clearing error list: ");
    }
  }
  if (log_.isDebugEnabled()) {
    log_.debug("Clear: EXIT");
  }
  return cleared;
}

int ErrorList::GetErrorState() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return error_state_ ? 1 : 0;
}

void ErrorList::SetErrorState() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  error_state_ = true;
}

// Drops only the flag: the entries stay, so Count can be above 0 while GetErrorState returns 0.
void ErrorList::ResetErrorState() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  error_state_ = false;
}

std::size_t ErrorList::Count() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return entries_.size();
}

std::vector<ErrorList::ErrorData> ErrorList::Entries() {
  std::vector<ErrorData> copy;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  copy.reserve(entries_.size());
  for (const auto& entry : entries_) {
    copy.push_back(entry.first);
  }
  return copy;
}

// The caller must pass an output parameter that is still of type NONE; otherwise this throws
// before the list is read.
void ErrorList::Get(const std::vector<remoteitf::CallParameter>& /*params*/, remoteitf::CallParameter* p_out) {
  if (log_.isDebugEnabled()) {
    log_.debug("Get: ENTER");
  }
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  if (p_out->type != remoteitf::CallParameter::NONE) {
    throw std::invalid_argument("p_out invalid data type");
  }
  // The event loop keeps adding entries: take a consistent copy under the lock and
  // format it outside.
  const std::vector<ErrorData> entries = Entries();
  auto tree = std::make_shared<pt::ptree>();
  for (const auto& entry : entries) {
    pt::ptree object;
    object.put("date", PTimeToString(entry.timestamp));
    object.put("text-id", std::to_string(entry.text_id));
    object.put("addr", std::to_string(entry.address));
    // Children with an empty name are how a property tree represents the elements of a JSON array.
    tree->push_back(std::make_pair(std::string(), std::move(object)));
  }
  p_out->type = remoteitf::CallParameter::PROPERTY_TREE;
  p_out->data = tree;
  if (log_.isDebugEnabled()) {
    log_.debug("Get: EXIT");
  }
}

}  // namespace domain
