#include "domain/devices/ErrorList.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <exception>
#include <iterator>
#include <log4cpp/Category.hh>
#include <stdexcept>

#include "domain/devices/ListChanges.h"
#include "persistency/AtomicFile.h"
#include "remoteitf/JsonWriter.h"
#include "util/Log.h"
#include "util/Util.h"

namespace domain {

namespace {

std::size_t DecimalDigits(unsigned long long value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// The answer's length: {"date":"2016-12-31 23:59:55","text-id":"3","addr":"7"} is 34
// characters besides the date (19, no special value is longer) and the two numbers,
// with a comma between two entries; and the room the writer asks for beyond the
// text for one member at most (its worst case of escapes: 144 for the date). So a
// list of 4,096 entries (a file may hold more than the cap) is written into one
// allocation of its size instead of doubling its buffer at the end.
std::size_t RenderedSize(const std::vector<ErrorData>& entries) {
  constexpr std::size_t kFixed = 34 + 19 + 1;
  constexpr std::size_t kWriterSlack = 160;
  std::size_t size = 2 + kWriterSlack;
  for (const ErrorData& entry : entries) {
    size += kFixed + DecimalDigits(entry.text_id) + DecimalDigits(entry.address);
  }
  return size;
}

// The entries as JSON, written straight from the values: as a property tree, a list
// of 1,024 entries cost 40 million instructions per GET and left megabytes of tree
// nodes in the heaps of the web server's workers.
std::string RenderEntries(const std::vector<ErrorData>& entries) {
  remoteitf::JsonWriter out;
  out.Reserve(RenderedSize(entries));
  out.BeginArray();
  char date[util::kPTimeTextSize];
  for (const ErrorData& entry : entries) {
    out.BeginObject();
    out.Member("date", util::FormatPTime(entry.timestamp, false, date));
    out.Member("text-id", entry.text_id);
    out.Member("addr", entry.address);
    out.EndObject();
  }
  out.EndArray();
  return out.Release();
}

}  // namespace

std::string PTimeToString(const boost::posix_time::ptime& time) {
  char text[util::kPTimeTextSize];
  return std::string(util::FormatPTime(time, false, text));
}

ErrorList::ErrorList(std::string resource_id, std::string errlist_dir, std::string device_id)
    : remoteitf::Resource(std::move(resource_id)),
      file_(errlist_dir, device_id),
      log_(log4cpp::Category::getInstance("ErrorList-Device-" + device_id)) {
  ReadErrorsFromStorage();
}

// Entries stored since the last Persist are deliberately not written here: the device
// decides when its list is persisted.
ErrorList::~ErrorList() = default;

ErrorList::Ptr ErrorList::Create(std::string resource_id, std::string errlist_dir, std::string device_id) {
  return std::make_shared<ErrorList>(std::move(resource_id), std::move(errlist_dir), std::move(device_id));
}

void ErrorList::ReadErrorsFromStorage() {
  util::ScopeTrace trace(log_, "ReadErrorsFromStorage");
  const ListChanges::Counted counted(ListChanges::kDevices);  // the count the device list shows
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<ErrorData> read;
  try {
    file_.Read(read);
  } catch (const std::exception& e) {
    log_.error(std::string("Error while reading persisted error list: ") + e.what());
  } catch (...) {
    log_.error("Unknown error while reading persisted error list ");
  }
  // What was read before an error stays, joined with what the list held. A file
  // the list wrote is in order already.
  if (!std::is_sorted(read.begin(), read.end())) {
    std::sort(read.begin(), read.end());
  }
  read.erase(std::unique(read.begin(), read.end()), read.end());
  if (entries_.empty()) {
    entries_.swap(read);
  } else if (!read.empty()) {
    std::vector<ErrorData> joined;
    joined.reserve(entries_.size() + read.size());
    std::set_union(entries_.begin(), entries_.end(), read.begin(), read.end(), std::back_inserter(joined));
    entries_.swap(joined);
  }
  entries_.shrink_to_fit();
  ++changes_;
}

bool ErrorList::StoreNewError(ErrorData entry) {
  util::ScopeTrace trace(log_, "StoreNewError");
  const ListChanges::Counted counted(ListChanges::kDevices);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto place = std::lower_bound(entries_.begin(), entries_.end(), entry);
  const bool inserted = place == entries_.end() || !(*place == entry);
  if (inserted) {
    error_state_ = true;
    if (entries_.size() < kMaxEntries) {
      if (entries_.size() == entries_.capacity()) {
        // Growing by doubling, but never past the cap.
        const auto index = place - entries_.begin();
        entries_.reserve(std::min(kMaxEntries, std::max<std::size_t>(16, 2 * entries_.size())));
        place = entries_.begin() + index;
      }
      entries_.insert(place, entry);
    } else if (place != entries_.begin()) {
      // Full: the oldest entry goes and the older ones move one place to the front,
      // so that the array never grows past the cap. An entry older than all kept
      // ones would go at once and changes nothing.
      std::move(entries_.begin() + 1, place, entries_.begin());
      *(place - 1) = entry;
    }
  }
  // A file may hold more entries than the cap.
  if (entries_.size() > kMaxEntries) {
    entries_.erase(entries_.begin(), entries_.end() - kMaxEntries);
    ++changes_;
  }
  if (inserted) {
    ++changes_;
  }
  return inserted;
}

void ErrorList::Persist() {
  util::ScopeTrace trace(log_, "Persist");
  // The write and its fsync take long on the board's SD card, so the list is written
  // from a copy made under lock_, and readers (the REST API, a metrics scrape) do not
  // wait for the disk. persist_lock_ keeps writes and Clear in order: the file ends
  // with the newest copy, and a list cleared meanwhile is not written back.
  std::lock_guard<std::mutex> persisting(persist_lock_);
  try {
    const std::string path = file_.Path();
    uint64_t changes = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      changes = changes_;
    }
    if (WrittenFileHolds(changes)) {
      OSTREL_DEBUG(log_, "Persist: " << path << " holds the list already");
      return;
    }
    std::string json;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      changes = changes_;
      OSTREL_DEBUG(log_, "Persist: Start persisting");
      if (log_.isDebugEnabled()) {  // a walk of up to 1024 entries, only for these lines
        for (const ErrorData& entry : entries_) {
          OSTREL_DEBUG(log_, "Persist: Read entry " << boost::posix_time::to_simple_string(entry.timestamp));
        }
      }
      json = ErrorListFile::Render(entries_);
    }
    // The first time, or after a change that was undone: the file may hold this
    // text already (written by an earlier run), and reading it costs far less
    // than writing it.
    if (file_.Holds(json)) {
      written_.changes = changes;
      written_.valid = file_.Stat(&written_.file);
      OSTREL_DEBUG(log_, "Persist: " << path << " holds the list already");
      return;
    }
    OSTREL_DEBUG(log_, "Persist: Opening file " << path);
    OSTREL_DEBUG(log_, "Persist: Writing file " << path);
    // The new list goes to a temporary file that replaces the old one only once it
    // is complete on disk: a crash or a full disk keeps the previous list.
    written_.valid = false;
    try {
      file_.Write(json);
      written_.changes = changes;
      written_.valid = file_.Stat(&written_.file);
    } catch (const persistency::AtomicWriteError& e) {
      if (e.GetStage() != persistency::AtomicWriteError::OPEN) {
        throw;
      }
      log_.error("Failed to open file for persisting error list.");
      return;
    }
    OSTREL_DEBUG(log_, "Persist: Closed file " << path);
  } catch (const std::exception& e) {
    log_.error(std::string("Error while persisting error list: ") + e.what());
  } catch (...) {
    log_.error("Unknown error while persisting error list: ");
  }
}

bool ErrorList::WrittenFileHolds(uint64_t changes) {
  ErrorListFile::FileId now;
  return written_.valid && written_.changes == changes && file_.Stat(&now) && now == written_.file;
}

bool ErrorList::Clear() {
  util::ScopeTrace trace(log_, "Clear");
  const ListChanges::Counted counted(ListChanges::kDevices);
  std::lock_guard<std::mutex> persisting(persist_lock_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  try {
    std::vector<ErrorData>().swap(entries_);
    ++changes_;
    written_.valid = false;
    error_state_ = false;
    file_.Remove();
    return true;
  } catch (const std::exception& e) {
    log_.error(std::string("Error while clearing error list: ") + e.what());
  } catch (...) {
    log_.error("Unknown error while clearing error list: ");
  }
  return false;
}

int ErrorList::GetErrorState() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return error_state_ ? 1 : 0;
}

void ErrorList::SetErrorState() {
  const ListChanges::Counted counted(ListChanges::kDevices);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  error_state_ = true;
}

void ErrorList::ResetErrorState() {
  const ListChanges::Counted counted(ListChanges::kDevices);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  error_state_ = false;
}

std::size_t ErrorList::Count() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return entries_.size();
}

std::vector<ErrorList::ErrorData> ErrorList::Entries() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return entries_;
}

void ErrorList::Get(const std::vector<remoteitf::CallParameter>& /*params*/, remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "Get");
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  if (p_out->type != remoteitf::CallParameter::NONE) {
    throw std::invalid_argument("p_out invalid data type");
  }
  // The event loop keeps adding entries: take a consistent copy under the lock and
  // format it outside.
  remoteitf::SetJsonResult(p_out, RenderEntries(Entries()));
}

}  // namespace domain
