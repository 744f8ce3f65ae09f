#include "domain/devices/ErrorListFile.h"

#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "persistency/AtomicFile.h"
#include "util/JsonFile.h"

namespace domain {

namespace pt = boost::property_tree;

namespace {

// One entry as a compact JSON object, e.g. {"date":"20161231T235955","text-id":"3","addr":"7"}.
std::string EntryToJson(const ErrorData& entry) {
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
  bool Read(std::vector<ErrorData>& entries) {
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

  bool ReadArray(std::vector<ErrorData>& entries) {
    if (!Take('[')) {
      return false;
    }
    if (!Take(']')) {
      do {
        ErrorData entry;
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

  bool ReadEntry(ErrorData& entry) {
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

ErrorListFile::ErrorListFile(const std::string& errlist_dir, const std::string& device_id) : path_(errlist_dir) {
  if (!boost::filesystem::exists(path_)) {
    boost::filesystem::create_directories(path_);
  }
  path_ /= device_id;
}

void ErrorListFile::Read(std::vector<ErrorData>& read) const {
  read.clear();
  if (!boost::filesystem::exists(path_)) {
    return;
  }
  std::unique_ptr<char[]> text;
  std::size_t size = 0;
  if (!ReadWholeFile(path_.string(), text, size) || !WrittenFormReader(text.get(), size).Read(read)) {
    ReadAnyJson(read);
  }
}

void ErrorListFile::ReadAnyJson(std::vector<ErrorData>& read) const {
  read.clear();
  pt::ptree content;
  // The file's nesting is checked before the recursive reader runs: a deep enough file
  // would overflow the stack whenever the device announces itself.
  util::ReadJsonFile(path_.string(), content);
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

std::string ErrorListFile::Render(const std::vector<ErrorData>& entries) {
  std::string json = "[";
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it != entries.begin()) {
      json += ',';
    }
    json += EntryToJson(*it);
  }
  json += "]\n";
  return json;
}

bool ErrorListFile::Holds(const std::string& text) const {
  const std::string path = path_.string();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) != text.size()) {
    return false;
  }
  std::unique_ptr<char[]> content;
  std::size_t size = 0;
  return ReadWholeFile(path, content, size) && size == text.size() &&
         std::memcmp(content.get(), text.data(), size) == 0;
}

void ErrorListFile::Write(const std::string& text) const { persistency::ReplaceFileAtomically(path_.string(), text); }

bool ErrorListFile::Stat(FileId* id) const {
  struct stat info;
  if (::stat(path_.c_str(), &info) != 0) {
    return false;
  }
  *id = {info.st_dev, info.st_ino, static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  return true;
}

void ErrorListFile::Remove() const {
  if (boost::filesystem::exists(path_)) {
    boost::filesystem::remove(path_);
  }
}

}  // namespace domain
