#include "domain/devices/ErrorList.h"

#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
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
  static const std::locale locale(std::locale::classic(),
                                  new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S"));
  return locale;
}

// One entry as a compact JSON object, e.g. {"date":"20161231T235955","text-id":"3","addr":"7"}.
std::string EntryToJson(const ErrorList::ErrorData& entry) {
  pt::ptree object;
  object.put("date", boost::posix_time::to_iso_string(entry.timestamp));
  object.put("text-id", std::to_string(entry.text_id));
  object.put("addr", std::to_string(entry.address));
  std::ostringstream out;
  pt::write_json(out, object, false);
  std::string text = out.str();
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// The file as Persist writes it, [{"date":"20161231T235955","text-id":"3","addr":"7"},...],
// with JSON blanks allowed between tokens. At start-up every device's list is read:
// this takes the written form without building a property tree and without a stream
// per number, which made reading 127 full lists take most of a second on the box.
// Everything else (another layout, escapes, numbers as JSON numbers, values the
// calendar refuses, damage) is left to the JSON reader, which reads and reports it as
// it always has; so this only has to agree with it on what it accepts.
class WrittenFormReader {
 public:
  WrittenFormReader(const char* text, std::size_t size) : next_(text), end_(text + size) {}

  // Appends the entries; false, with entries as they were, when the text is not
  // in the written form.
  bool Read(std::vector<ErrorList::ErrorData>& entries) {
    const std::size_t before = entries.size();
    entries.reserve(before + static_cast<std::size_t>(end_ - next_) / kShortestEntry);
    if (ReadArray(entries)) {
      return true;
    }
    entries.resize(before);
    return false;
  }

 private:
  // {"date":"YYYYMMDDTHHMMSS","text-id":"N","addr":"N"}: no entry is shorter.
  static constexpr std::size_t kShortestEntry = 51;

  bool ReadArray(std::vector<ErrorList::ErrorData>& entries) {
    if (!Take('[')) {
      return false;
    }
    if (!Take(']')) {
      do {
        ErrorList::ErrorData entry;
        if (!ReadEntry(entry)) {
          return false;
        }
        entries.push_back(entry);
      } while (Take(','));
      if (!Take(']')) {
        return false;
      }
    }
    SkipBlanks();
    return next_ == end_;
  }

  bool ReadEntry(ErrorList::ErrorData& entry) {
    uint64_t text_id = 0;
    uint64_t address = 0;
    if (!Take('{') || !Key("\"date\"") || !IsoTime(entry.timestamp) || !Take(',') || !Key("\"text-id\"") ||
        !Decimal(5, text_id) || text_id > 0xFFFF || !Take(',') || !Key("\"addr\"") || !Decimal(10, address) ||
        address > 0xFFFFFFFFu || !Take('}')) {
      return false;
    }
    entry.text_id = static_cast<uint16_t>(text_id);
    entry.address = static_cast<uint32_t>(address);
    return true;
  }

  // "key" and the colon after it.
  template <std::size_t N>
  bool Key(const char (&quoted_key)[N]) {
    SkipBlanks();
    if (static_cast<std::size_t>(end_ - next_) < N - 1 || std::memcmp(next_, quoted_key, N - 1) != 0) {
      return false;
    }
    next_ += N - 1;
    return Take(':');
  }

  // "1" to "99999..." (at most max_digits digits).
  bool Decimal(std::size_t max_digits, uint64_t& value) {
    if (!Take('"')) {
      return false;
    }
    const char* const first = next_;
    value = 0;
    while (next_ != end_ && *next_ >= '0' && *next_ <= '9') {
      value = value * 10 + static_cast<uint64_t>(*next_ - '0');
      ++next_;
    }
    const std::size_t digits = static_cast<std::size_t>(next_ - first);
    return digits != 0 && digits <= max_digits && Next('"');
  }

  // "YYYYMMDDTHHMMSS", as the ISO reader takes it: the date checked by the calendar,
  // the time of day taken as it is.
  bool IsoTime(boost::posix_time::ptime& time) {
    if (!Take('"') || end_ - next_ < 16 || next_[8] != 'T' || next_[15] != '"') {
      return false;
    }
    unsigned digits[14];
    for (int i = 0, j = 0; i < 15; ++i) {
      if (i == 8) {
        continue;
      }
      if (next_[i] < '0' || next_[i] > '9') {
        return false;
      }
      digits[j++] = static_cast<unsigned>(next_[i] - '0');
    }
    next_ += 16;
    const auto number = [&digits](int first, int count) {
      unsigned value = 0;
      for (int i = first; i < first + count; ++i) {
        value = value * 10 + digits[i];
      }
      return value;
    };
    try {
      const boost::gregorian::date date(static_cast<unsigned short>(number(0, 4)),
                                        static_cast<unsigned short>(number(4, 2)),
                                        static_cast<unsigned short>(number(6, 2)));
      time = boost::posix_time::ptime(
          date, boost::posix_time::time_duration(static_cast<int>(number(8, 2)), static_cast<int>(number(10, 2)),
                                                 static_cast<int>(number(12, 2))));
    } catch (const std::out_of_range&) {
      return false;  // the JSON reader reports it
    }
    return true;
  }

  void SkipBlanks() {
    while (next_ != end_ && (*next_ == ' ' || *next_ == '\t' || *next_ == '\n' || *next_ == '\r')) {
      ++next_;
    }
  }

  // c, after blanks.
  bool Take(char c) {
    if (Next(c)) {
      return true;
    }
    SkipBlanks();
    return Next(c);
  }

  // c right here.
  bool Next(char c) {
    if (next_ == end_ || *next_ != c) {
      return false;
    }
    ++next_;
    return true;
  }

  const char* next_;
  const char* end_;
};

// The whole file in one read; false when it cannot be read (the JSON reader then
// reports why).
bool ReadWholeFile(const std::string& path, std::unique_ptr<char[]>& text, std::size_t& size) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const std::streamoff length = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  if (length < 0 || !file.seekg(0)) {
    return false;
  }
  size = static_cast<std::size_t>(length);
  text.reset(new char[size + 1]);
  // One byte more than expected shows a file that grew meanwhile.
  return file.read(text.get(), length) && file.peek() == std::ifstream::traits_type::eof();
}

}  // namespace

std::string PTimeToString(const boost::posix_time::ptime& time) {
  std::ostringstream out;
  out.imbue(ListTimeLocale());
  out << time;
  return out.str();
}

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

namespace {

// How a file is recognised as the one a write left: a replacement is a new
// inode, an edit in place changes the size or the modification time.
bool StatFile(const std::string& path, ErrorList::FileId* id) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  *id = {info.st_dev, info.st_ino, static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  return true;
}

bool FileHasContent(const std::string& path, const std::string& content) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) != content.size()) {
    return false;
  }
  std::unique_ptr<char[]> text;
  std::size_t size = 0;
  return ReadWholeFile(path, text, size) && size == content.size() &&
         std::memcmp(text.get(), content.data(), size) == 0;
}

}  // namespace

ErrorList::Ptr ErrorList::Create(std::string resource_id, std::string errlist_dir, std::string device_id) {
  return std::make_shared<ErrorList>(std::move(resource_id), std::move(errlist_dir), std::move(device_id));
}

void ErrorList::ReadErrorsFromStorage() {
  if (log_.isDebugEnabled()) {
    log_.debug("ReadErrorsFromStorage: ENTER");
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<ErrorData> read;
    try {
      if (boost::filesystem::exists(file_path_)) {
        std::unique_ptr<char[]> text;
        std::size_t size = 0;
        if (!ReadWholeFile(file_path_.string(), text, size) || !WrittenFormReader(text.get(), size).Read(read)) {
          ReadAnyJson(read);
        }
      }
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
  if (log_.isDebugEnabled()) {
    log_.debug("ReadErrorsFromStorage: EXIT");
  }
}

void ErrorList::ReadAnyJson(std::vector<ErrorData>& read) {
  read.clear();
  pt::ptree content;
  pt::read_json(file_path_.string(), content);
  // Files hold an array; a top-level object with unnamed members is read the same way.
  for (const auto& element : content) {
    const std::string date = element.second.get<std::string>("date");
    ErrorData entry;
    entry.address = element.second.get<uint32_t>("addr");
    entry.text_id = element.second.get<uint16_t>("text-id");
    entry.timestamp = boost::date_time::parse_iso_time<boost::posix_time::ptime>(date, 'T');
    read.push_back(entry);
  }
}

bool ErrorList::StoreNewError(ErrorData entry) {
  if (log_.isDebugEnabled()) {
    log_.debug("StoreNewError: ENTER");
  }
  bool inserted = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto place = std::lower_bound(entries_.begin(), entries_.end(), entry);
    inserted = place == entries_.end() || !(*place == entry);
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
  }
  if (log_.isDebugEnabled()) {
    log_.debug("StoreNewError: EXIT");
  }
  return inserted;
}

void ErrorList::Persist() {
  const bool debug = log_.isDebugEnabled();
  if (debug) {
    log_.debug("Persist: ENTER");
  }
  // The write and its fsync take long on the board's SD card, so the list is written
  // from a copy made under lock_, and readers (the REST API, a metrics scrape) do not
  // wait for the disk. persist_lock_ keeps writes and Clear in order: the file ends
  // with the newest copy, and a list cleared meanwhile is not written back.
  std::lock_guard<std::mutex> persisting(persist_lock_);
  try {
    const std::string path = file_path_.string();  // set once by the constructor
    uint64_t changes = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      changes = changes_;
    }
    if (WrittenFileHolds(path, changes)) {
      if (debug) {
        log_.debug("Persist: " + path + " holds the list already");
        log_.debug("Persist: EXIT");
      }
      return;
    }
    std::string json = "[";
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      changes = changes_;
      if (debug) {
        log_.debug("Persist: Start persisting");
      }
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (debug) {
          log_.debug("Persist: Read entry " + boost::posix_time::to_simple_string(it->timestamp));
        }
        if (it != entries_.begin()) {
          json += ',';
        }
        json += EntryToJson(*it);
      }
      json += "]\n";
    }
    // The first time, or after a change that was undone: the file may hold this
    // text already (written by an earlier run), and reading it costs far less
    // than writing it.
    if (FileHasContent(path, json)) {
      written_.changes = changes;
      written_.valid = StatFile(path, &written_.file);
      if (debug) {
        log_.debug("Persist: " + path + " holds the list already");
        log_.debug("Persist: EXIT");
      }
      return;
    }
    if (debug) {
      log_.debug("Persist: Opening file " + path);
      log_.debug("Persist: Writing file " + path);
    }
    // The new list goes to a temporary file that replaces the old one only once it
    // is complete on disk: a crash or a full disk keeps the previous list.
    written_.valid = false;
    try {
      persistency::ReplaceFileAtomically(path, json);
      written_.changes = changes;
      written_.valid = StatFile(path, &written_.file);
    } catch (const persistency::AtomicWriteError& e) {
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
  if (debug) {
    log_.debug("Persist: EXIT");
  }
}

bool ErrorList::WrittenFileHolds(const std::string& path, uint64_t changes) {
  FileId now;
  return written_.valid && written_.changes == changes && StatFile(path, &now) && now == written_.file;
}

bool ErrorList::Clear() {
  if (log_.isDebugEnabled()) {
    log_.debug("Clear: ENTER");
  }
  bool cleared = false;
  {
    std::lock_guard<std::mutex> persisting(persist_lock_);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
      std::vector<ErrorData>().swap(entries_);
      ++changes_;
      written_.valid = false;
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

void ErrorList::ResetErrorState() {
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
    tree->push_back(std::make_pair(std::string(), std::move(object)));
  }
  p_out->type = remoteitf::CallParameter::PROPERTY_TREE;
  p_out->data = tree;
  if (log_.isDebugEnabled()) {
    log_.debug("Get: EXIT");
  }
}

}  // namespace domain
