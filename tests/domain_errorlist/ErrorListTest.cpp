/*
 * Checks the error list through its calls, the file it leaves on disk and the lines it logs.
 * Fixture tests work in a fresh directory, and many open a second list on the same file to see
 * what a restart would find. Simple models give the expected results where fixed values would not
 * do: a property-tree reader for loading, a capped std::set for storing and a tree renderer for
 * the JSON answer. The log queue keeps lines until they are taken, so tests empty it before the
 * action whose messages they count. Failed and interrupted writes are provoked with injected
 * faults.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/StringQueueAppender.hh>
#include <boost/property_tree/json_parser.hpp>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FaultInjection.h"
#include "ReferenceJson.h"
#include "domain/devices/ErrorList.h"
#include "persistency/AtomicFile.h"
#include "remoteitf/Resource.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using domain::ErrorList;

namespace {

// The address comes before the text id here, while Element takes the text id first; swapped
// numbers would still compile.
ErrorList::ErrorData Entry(const std::string& time, uint32_t address, uint16_t text_id) {
  return ErrorList::ErrorData{time_from_string(time), address, text_id};
}

class ErrorListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/errlist-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "data" / "errlist";  // created by the list
    file_ = (dir_ / "5").string();

    log_ = new log4cpp::StringQueueAppender("errlist-test");
    auto* layout = new log4cpp::PatternLayout();
    // Gives lines such as "ERROR cannot flush": priority, one blank, message. TakeLog relies on
    // exactly this form.
    layout->setConversionPattern("%p %m");
    log_->setLayout(layout);
    // The name ends in the id that MakeList passes, which is how messages from these lists reach
    // the appender.
    auto& category = log4cpp::Category::getInstance("ErrorList-Device-5");
    category.setPriority(log4cpp::Priority::DEBUG);
    category.addAppender(log_);
  }
  void TearDown() override {
    // Categories live as long as the process, so an appender left here would still be attached in
    // the next test. The removal also deletes the appender, after which log_ must not be used.
    log4cpp::Category::getInstance("ErrorList-Device-5").removeAllAppenders();
    fs::remove_all(root_);
  }

  ErrorList::Ptr MakeList() { return ErrorList::Create("errlist", dir_.string(), "5"); }

  // Empties the whole queue but returns just the lines of one priority, without their prefix;
  // lines of other priorities are lost. Calling it and ignoring the result is therefore the way to
  // discard old messages.
  std::vector<std::string> TakeLog(const std::string& priority) {
    std::vector<std::string> lines;
    auto& queue = log_->getQueue();
    while (!queue.empty()) {
      if (queue.front().rfind(priority + " ", 0) == 0) {
        lines.push_back(queue.front().substr(priority.size() + 1));
      }
      queue.pop();
    }
    return lines;
  }

  // A missing file reads as an empty string, so a comparison with real content fails instead of
  // throwing.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path root_;
  fs::path dir_;
  std::string file_;
  log4cpp::StringQueueAppender* log_ = nullptr;  // owned by the category
};

TEST_F(ErrorListTest, KeepsDistinctEntriesInOrderAndTracksNewOnes) {
  auto list = MakeList();
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(list->GetID(), "errlist");
  EXPECT_EQ(list->GetErrorState(), 0);

  EXPECT_TRUE(list->StoreNewError(Entry("2016-12-31 23:59:55", 9, 1)));
  EXPECT_EQ(list->GetErrorState(), 1);
  // Clears the flag first, so that a repeated entry wrongly counted as new would show up as a 1
  // below.
  list->ResetErrorState();
  EXPECT_FALSE(list->StoreNewError(Entry("2016-12-31 23:59:55", 9, 1)));
  EXPECT_EQ(list->GetErrorState(), 0) << "a known entry is not new";

  EXPECT_TRUE(list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 3)));
  EXPECT_TRUE(list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 2)));
  EXPECT_TRUE(list->StoreNewError(Entry("2016-01-01 00:00:00", 200, 9)));
  EXPECT_EQ(list->GetErrorState(), 1);

  // The order is time, then address, then text id: at 23:59:55 address 7 precedes 9 although 9 was
  // stored first, and text id 2 precedes 3.
  const std::vector<ErrorList::ErrorData> expected = {
      Entry("2016-01-01 00:00:00", 200, 9), Entry("2016-12-31 23:59:55", 7, 2),
      Entry("2016-12-31 23:59:55", 7, 3), Entry("2016-12-31 23:59:55", 9, 1)};
  EXPECT_EQ(list->Entries(), expected);
}

TEST_F(ErrorListTest, DropsTheOldestBeyond1024Entries) {
  auto list = MakeList();
  const ptime start = time_from_string("2020-01-01 00:00:00");
  // The bound is inclusive, so this stores 1025 entries, one more than fits. The entry at the
  // start time is dropped and the one 5 seconds later becomes the front.
  for (int i = 0; i <= 1024; ++i) {
    ASSERT_TRUE(list->StoreNewError({start + boost::posix_time::seconds(5 * i), 1, 1}));
  }
  auto entries = list->Entries();
  ASSERT_EQ(entries.size(), 1024u);
  EXPECT_EQ(entries.front().timestamp, start + boost::posix_time::seconds(5));

  // Older than everything kept: new, but dropped at once.
  EXPECT_TRUE(list->StoreNewError({start - boost::posix_time::hours(1), 1, 1}));
  // The return value says whether the entry was unknown, not whether it was kept, so the list has
  // to be compared as well.
  EXPECT_EQ(list->Entries(), entries);
}

TEST_F(ErrorListTest, PersistsTheExactFileAndReloadsIt) {
  auto list = MakeList();
  list->Persist();
  EXPECT_EQ(ReadFile(file_), "[]\n");

  list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 3));
  list->StoreNewError(Entry("2016-05-02 13:04:05", 255, 65535));
  list->Persist();
  // The entries are written in time order, not in the order they were stored, and the numbers are
  // written as JSON strings. 65535 is the largest text id its 16 bits hold.
  EXPECT_EQ(ReadFile(file_),
            "[{\"date\":\"20160502T130405\",\"text-id\":\"65535\",\"addr\":\"255\"},"
            "{\"date\":\"20161231T235955\",\"text-id\":\"3\",\"addr\":\"7\"}]\n");
  EXPECT_FALSE(fs::exists(persistency::TemporaryPathFor(file_)));
  EXPECT_TRUE(TakeLog("ERROR").empty());

  auto reloaded = MakeList();
  EXPECT_EQ(reloaded->Entries(), list->Entries());
  EXPECT_EQ(reloaded->GetErrorState(), 0) << "loaded entries are not new";
}

// The devices persist every minute; a list that did not change since its last
// write must not cost another write (an fsync on the board's SD card), but a
// file that is gone or was changed behind the list's back is written again.
TEST_F(ErrorListTest, PersistWritesOnlyWhenTheFileWouldChange) {
  auto list = MakeList();
  list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 3));
  list->Persist();
  // A write puts a new file in place by renaming, so a changed inode number shows that Persist
  // wrote. Comparing contents could not tell a skipped write from one with the same bytes.
  auto inode = [this]() -> ino_t {  // 0: no file
    struct stat info;
    return ::stat(file_.c_str(), &info) == 0 ? info.st_ino : 0;
  };

  // The rows share one list and one file and build on each other, so their order matters: the
  // clear comes last because it throws away the entries the earlier rows rely on.
  const struct {
    const char* name;
    std::function<void()> change;
    bool rewritten;
  } cases[] = {
      {"nothing changed", [] {}, false},
      {"an entry the list already holds", [&] { list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 3)); }, false},
      {"the error state changed", [&] { list->ResetErrorState(); }, false},
      {"a new entry", [&] { list->StoreNewError(Entry("2017-01-01 00:00:00", 7, 4)); }, true},
      {"the file was deleted", [&] { fs::remove(file_); }, true},
      {"the file was replaced", [&] { WriteFile(file_ + ".x", "[]\n"); fs::rename(file_ + ".x", file_); }, true},
      {"the list was cleared", [&] { list->Clear(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Read after the change, so that a deletion or replacement done by the row itself is not taken
    // for a write by Persist. For a deleted file this is 0, which differs from the inode of
    // whatever is written next.
    const ino_t before = inode();
    list->Persist();
    EXPECT_EQ(c.rewritten, inode() != before);
    // A new list reads the file from disk, so this also catches a write that was wrongly skipped.
    EXPECT_EQ(list->Entries(), MakeList()->Entries()) << "the file holds the list";
  }
  EXPECT_TRUE(TakeLog("ERROR").empty());

  // After a restart: the file an earlier run wrote is kept while it holds the
  // list, and written once the list differs.
  list->StoreNewError(Entry("2017-01-01 00:00:00", 7, 4));
  list->Persist();
  const ino_t written = inode();
  auto restarted = MakeList();
  // This list has written nothing itself; it must recognise from loading that the file already
  // matches.
  restarted->Persist();
  EXPECT_EQ(written, inode());
  restarted->StoreNewError(Entry("2017-01-02 00:00:00", 7, 5));
  restarted->Persist();
  EXPECT_NE(written, inode());
  // The clear in the last row removed the earlier entries, which leaves the two stored since then.
  EXPECT_EQ(2u, MakeList()->Entries().size());
}

TEST_F(ErrorListTest, ReadsWhatItCanFromDamagedFiles) {
  fs::create_directories(dir_);
  struct Case {
    const char* name;
    std::string content;
    size_t loaded;
    std::string error_prefix;
  };
  // The loaded count covers the entries in front of the damage, and an empty prefix means that no
  // error may be logged. In the second row the good first entry survives the bad date after it; in
  // the third, 70000 does not fit the 16-bit text id.
  const std::vector<Case> cases = {
      {"object with unnamed members", "{\"\":{\"date\":\"20161231T235955\",\"text-id\":\"3\",\"addr\":\"7\"}}", 1, ""},
      {"bad date after a good entry",
       "[{\"date\":\"20161231T235955\",\"text-id\":\"3\",\"addr\":\"7\"},"
       "{\"date\":\"2016-12-31\",\"text-id\":\"4\",\"addr\":\"7\"}]",
       1, "Error while reading persisted error list: "},
      {"text id out of range", "[{\"date\":\"20161231T235955\",\"text-id\":\"70000\",\"addr\":\"7\"}]", 0,
       "Error while reading persisted error list: "},
      {"not JSON", "[{\"date\":", 0, "Error while reading persisted error list: "},
      // The JSON reader would overflow the stack: refused before it runs.
      {"nested 200,000 levels deep", std::string(200000, '['), 0,
       "Error while reading persisted error list: " + file_ + ": nested more than 64 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, c.content);
    // Drops messages from the previous row, so the single error expected below can only come from
    // this load.
    TakeLog("ERROR");
    auto list = MakeList();
    EXPECT_EQ(list->Entries().size(), c.loaded);
    const auto errors = TakeLog("ERROR");
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // Searching backwards from position 0 can match only at the start, which makes this a test
      // for the prefix.
      EXPECT_EQ(errors[0].rfind(c.error_prefix, 0), 0u) << errors[0];
    }
  }
}

// How the list read every file before it had a reader of its own for the form it
// writes: the JSON reader, keeping the entries up to an error.
struct JsonReading {
  // Being a set, it merges repeated entries and yields them in the order the list uses.
  std::set<ErrorList::ErrorData> entries;
  // Stays empty when the whole file was read without an exception.
  std::string error;
};
JsonReading ReadAsJson(const std::string& path) {
  JsonReading reading;
  try {
    pt::ptree content;
    // Parses the complete file before any entry is taken, so a syntax error anywhere leaves the
    // set empty, even if good elements come before it.
    pt::read_json(path, content);
    for (const auto& element : content) {
      // The reads below throw on a missing or unconvertible value. Their order decides which
      // message is expected when an element has more than one fault.
      const std::string date = element.second.get<std::string>("date");
      ErrorList::ErrorData entry;
      entry.address = element.second.get<uint32_t>("addr");
      entry.text_id = element.second.get<uint16_t>("text-id");
      entry.timestamp = boost::date_time::parse_iso_time<ptime>(date, 'T');
      // Inserted one by one, so an element that throws leaves those before it in the set.
      reading.entries.insert(entry);
    }
  } catch (const std::exception& e) {
    reading.error = e.what();
  }
  return reading;
}

// Builds one element with the members in the order Persist writes them. The values go in as they
// are, without escaping, which lets the cases pass malformed dates and numbers.
std::string Element(const std::string& date, const std::string& text_id, const std::string& addr) {
  return "{\"date\":\"" + date + "\",\"text-id\":\"" + text_id + "\",\"addr\":\"" + addr + "\"}";
}

TEST_F(ErrorListTest, ReadsEveryFileAsTheJsonReaderDoes) {
  fs::create_directories(dir_);
  const std::string good = Element("20161231T235955", "3", "7");
  std::string long_list = "[";
  // Makes 1500 elements, more than the cap of 1024, with days that jump back and forth: i = 9
  // gives 20200101T100009 and i = 10 gives 20200102T100010. The model has no cap, so loading must
  // not trim either.
  for (int i = 0; i < 1500; ++i) {
    long_list += (i ? "," : "") + Element("2020010" + std::to_string(1 + i % 9) + "T" + std::to_string(100000 + i),
                                          std::to_string(i % 300), std::to_string(i % 256));
  }
  long_list += "]\n";
  // The rows carry no expected result, because ReadAsJson works it out from the same file. A new
  // row needs only a name and the content.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty array", "[]\n"},
      {"unsorted with a duplicate", "[" + good + "," + Element("20160502T130405", "65535", "255") + "," + good + "]\n"},
      {"more entries than the cap", long_list},
      {"blanks between tokens", "\r\n [ {\n\t\"date\" : \"20161231T235955\" ,\"text-id\":\"3\", \"addr\":\"7\" } ] \n"},
      {"leading zeros and largest values", "[" + Element("20240229T000000", "00065535", "4294967295") + "]"},
      {"text id too large", "[" + good + "," + Element("20161231T235955", "65536", "1") + "]"},
      {"address too large", "[" + Element("20161231T235955", "1", "4294967296") + "]"},
      {"negative text id", "[" + Element("20161231T235955", "-1", "1") + "]"},
      {"empty number", "[" + Element("20161231T235955", "", "1") + "]"},
      {"no 29 February", "[" + good + "," + Element("20230229T120000", "1", "1") + "]"},
      {"31 April", "[" + Element("20160431T120000", "1", "1") + "]"},
      {"month 13", "[" + Element("20161301T120000", "1", "1") + "]"},
      {"year before the calendar", "[" + Element("13991231T120000", "1", "1") + "]"},
      {"time of day past midnight", "[" + Element("20161231T246161", "1", "1") + "]"},
      {"fraction of a second", "[" + Element("20161231T235955.25", "1", "1") + "]"},
      {"special value", "[" + Element("not-a-date-time", "1", "1") + "]"},
      {"other date form", "[" + Element("2016-12-31T23:59:55", "1", "1") + "]"},
      {"members in another order", "[{\"addr\":\"7\",\"date\":\"20161231T235955\",\"text-id\":\"3\"}]"},
      {"extra member", "[{\"date\":\"20161231T235955\",\"text-id\":\"3\",\"addr\":\"7\",\"x\":\"1\"}]"},
      {"member missing", "[{\"date\":\"20161231T235955\",\"text-id\":\"3\"}]"},
      {"numbers as JSON numbers", "[{\"date\":\"20161231T235955\",\"text-id\":3,\"addr\":7}]"},
      {"escapes", "[{\"\\u0064ate\":\"2016123\\u0031T235955\",\"text-id\":\"3\",\"addr\":\"7\"}]"},
      {"object with unnamed members", "{\"\":" + good + ",\"\":" + Element("20170101T000000", "4", "7") + "}"},
      {"object with named members", "{\"a\":" + good + "}"},
      {"trailing comma", "[" + good + ",]"},
      {"something after the array", "[" + good + "]x"},
      {"cut short", "[" + good + ",{\"date\":"},
      {"blank file", ""},
      {"byte order mark", "\xEF\xBB\xBF[" + good + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    WriteFile(file_, c.second);
    const JsonReading expected = ReadAsJson(file_);
    TakeLog("ERROR");
    const auto entries = MakeList()->Entries();
    EXPECT_EQ(entries, std::vector<ErrorList::ErrorData>(expected.entries.begin(), expected.entries.end()));
    const auto errors = TakeLog("ERROR");
    if (expected.error.empty()) {
      // The streamed part is evaluated only when the check fails, and then the vector has a first
      // element.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      // The whole message is compared. A JSON syntax error names the file and the line, so both
      // readings have to use the same path.
      EXPECT_EQ(errors, std::vector<std::string>{"Error while reading persisted error list: " + expected.error});
    }
  }
}

TEST_F(ErrorListTest, KeepsTheEntriesASetCappedAtTheNewest1024WouldKeep) {
  // The list as a set that drops its oldest beyond the cap, against random errors
  // around a narrow time range (repeats, errors older than all kept ones), starting
  // from a file with more entries than the cap.
  fs::create_directories(dir_);
  const ptime start = time_from_string("2020-01-01 00:00:00");
  // The fixed seed makes each run draw the same sequence, so a step number from a failure can be
  // reproduced.
  std::mt19937 random(15);
  auto random_entry = [&] {
    // Allows 2000 times, 3 addresses and 2 text ids, or 12000 different entries, so that repeats
    // and entries older than the kept ones both turn up. Values in braces are evaluated from left
    // to right, which fixes which draw goes to which member.
    return ErrorList::ErrorData{start + boost::posix_time::seconds(5 * static_cast<int>(random() % 2000)),
                                static_cast<uint32_t>(random() % 3), static_cast<uint16_t>(random() % 2)};
  };
  std::set<ErrorList::ErrorData> model;
  std::string file = "[";
  for (int i = 0; i < 1100; ++i) {
    const auto entry = random_entry();
    // Repeats collapse in the model but stay in the file, so the list has to merge them while
    // loading.
    model.insert(entry);
    file += (i ? "," : "") + Element(boost::posix_time::to_iso_string(entry.timestamp),
                                     std::to_string(entry.text_id), std::to_string(entry.address));
  }
  WriteFile(file_, file + "]\n");
  auto list = MakeList();
  // Repeats among the 1100 draws could bring the model down to the cap, and then the test would no
  // longer start from an overfull file.
  ASSERT_GT(model.size(), ErrorList::kMaxEntries);
  // Loading keeps everything in the file; the trimming starts with the first StoreNewError below.
  ASSERT_EQ(list->Count(), model.size());

  for (int i = 0; i < 5000; ++i) {
    const auto entry = random_entry();
    // Taken before the trimming, so an entry older than all kept ones counts as new here even
    // though the loop below erases it at once.
    const bool expected = model.insert(entry).second;
    // A loop and not a single erase, since the model starts above the cap and the first step may
    // have to drop many entries.
    while (model.size() > ErrorList::kMaxEntries) {
      model.erase(model.begin());
    }
    ASSERT_EQ(list->StoreNewError(entry), expected) << "step " << i;
    ASSERT_EQ(list->Entries(), std::vector<ErrorList::ErrorData>(model.begin(), model.end())) << "step " << i;
  }
}

TEST_F(ErrorListTest, ClearEmptiesTheListAndDeletesTheFile) {
  auto list = MakeList();
  EXPECT_TRUE(list->Clear()) << "nothing to delete yet";
  EXPECT_FALSE(fs::exists(file_));

  list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 3));
  list->Persist();
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_TRUE(list->Clear());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(list->Entries().empty());
  EXPECT_EQ(list->GetErrorState(), 0);

  // After a clear, Persist creates the file again with an empty array instead of leaving it
  // missing.
  list->Persist();
  EXPECT_EQ(ReadFile(file_), "[]\n");
}

TEST_F(ErrorListTest, FailedPersistKeepsThePreviousFile) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::string error_prefix;
  };
  // A directory at the temporary path makes opening it for writing fail even for root, whom
  // missing permissions would not stop.
  const std::vector<Case> cases = {
      {"disk full", [] { fault::FailNextFsync(ENOSPC); },
       "Error while persisting error list: cannot flush "},
      {"temporary file cannot be created",
       [this] { fs::create_directory(persistency::TemporaryPathFor(file_)); },
       "Failed to open file for persisting error list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is not reset between the rows. The second list loads the 2016 entry that the first
    // row left behind, so storing it again is a repeat and both rows end with two entries.
    auto list = MakeList();
    list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 3));
    list->Persist();
    const std::string before = ReadFile(file_);

    list->StoreNewError(Entry("2017-01-01 00:00:00", 7, 4));
    TakeLog("ERROR");
    c.break_it();
    list->Persist();
    const auto errors = TakeLog("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error_prefix, 0), 0u) << errors[0];
    EXPECT_EQ(ReadFile(file_), before);
    // A failed write must not cost the entry in memory, so that a later Persist can still write
    // it.
    EXPECT_EQ(list->Entries().size(), 2u);
    // Removes a file or a directory alike and accepts that there is none, so the obstacle from one
    // row cannot disturb later writes.
    fs::remove_all(persistency::TemporaryPathFor(file_));
  }
}

TEST_F(ErrorListTest, CrashWhilePersistingKeepsThePreviousFile) {
  auto list = MakeList();
  list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 3));
  list->Persist();
  const std::string before = ReadFile(file_);
  list->StoreNewError(Entry("2017-01-01 00:00:00", 7, 4));

  // The child works on its own copy of the list and dies in place of the test process, while both
  // see the same files.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fault::KillOnNextRename();
    list->Persist();
    // Leaves without running the test framework's exit handlers a second time. The normal exit
    // then fails the signal check in the parent.
    _exit(0);  // not reached when the crash happened
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Proves that the child was killed in the middle of the write; otherwise the unchanged file
  // below would say nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  EXPECT_EQ(ReadFile(file_), before);
  // The list in this process still holds two entries, but a new one finds only what was written
  // before the crash.
  EXPECT_EQ(MakeList()->Entries().size(), 1u);
}

TEST_F(ErrorListTest, DirectoryThatCannotBeCreatedFailsConstruction) {
  // No directory can be created below a regular file, whatever rights the test runs with.
  WriteFile((root_ / "plainfile").string(), "x");
  EXPECT_THROW(ErrorList::Create("errlist", (root_ / "plainfile" / "errlist").string(), "5"),
               fs::filesystem_error);
}

TEST_F(ErrorListTest, GetListsTheEntriesAsAnArray) {
  auto list = MakeList();
  remoteitf::CallParameter out;
  list->Get({}, &out);
  ASSERT_EQ(out.type, remoteitf::CallParameter::JSON_TEXT);
  EXPECT_TRUE(remoteitf::TreeOfResult(out).empty());

  list->StoreNewError(Entry("2016-12-31 23:59:55", 7, 3));
  list->StoreNewError(Entry("2016-05-02 13:04:05", 255, 65535));
  remoteitf::CallParameter filled;
  list->Get({}, &filled);
  const pt::ptree tree = remoteitf::TreeOfResult(filled);
  std::vector<std::vector<std::string>> rows;
  for (const auto& element : tree) {
    // A property tree represents array elements as children with an empty key.
    EXPECT_EQ(element.first, "");
    std::vector<std::string> row;
    for (const auto& member : element.second) {
      row.push_back(member.first + "=" + member.second.data());
    }
    rows.push_back(row);
  }
  // The rows keep the order of the members, so that is checked too. The date has separators here,
  // unlike the compact form in the file.
  const std::vector<std::vector<std::string>> expected = {
      {"date=2016-05-02 13:04:05", "text-id=65535", "addr=255"},
      {"date=2016-12-31 23:59:55", "text-id=3", "addr=7"}};
  EXPECT_EQ(rows, expected);

  // Written out with try and catch because the message is checked as well as the type; the failure
  // is recorded when no exception comes.
  try {
    list->Get({}, nullptr);
    ADD_FAILURE() << "null output accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "p_out == nullptr");
  }
  try {
    list->Get({}, &filled);  // already holds a result
    ADD_FAILURE() << "output with a tree accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "p_out invalid data type");
  }
}

// The answer as it was built before the list wrote JSON itself: a property tree
// with the time through a stream's facet.
std::string ReferenceAnswer(const std::vector<ErrorList::ErrorData>& entries) {
  std::ostringstream date;
  // The locale takes ownership of the facet and deletes it, so the new needs no matching delete.
  // The format has no place for fractions of a second.
  date.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S")));
  pt::ptree tree;
  for (const auto& entry : entries) {
    // Empties the text but keeps the locale, so one stream serves all entries.
    date.str("");
    date << entry.timestamp;
    pt::ptree object;
    object.put("date", date.str());
    object.put("text-id", std::to_string(entry.text_id));
    object.put("addr", std::to_string(entry.address));
    // The empty key is what marks the object as an array element and not as a named member.
    tree.push_back(std::make_pair(std::string(), std::move(object)));
  }
  return testsupport::ReferenceJson(tree);
}

TEST_F(ErrorListTest, AnswerIsWhatTheTreeRendererWrote) {
  using boost::gregorian::date;
  using boost::posix_time::hours;
  using boost::posix_time::microseconds;
  struct Case {
    const char* name;
    std::vector<ErrorList::ErrorData> entries;
  };
  std::vector<ErrorList::ErrorData> full;  // more than the cap, as a file may hold
  // Makes 4096 entries 5 seconds apart, which keeps them distinct and already in time order.
  for (uint32_t i = 0; i < 4 * ErrorList::kMaxEntries; ++i) {
    full.push_back({ptime(date(2026, 1, 1)) + boost::posix_time::seconds(5 * i), i % 256, uint16_t(1 + i % 300)});
  }
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {Entry("2016-12-31 23:59:55", 7, 3)}},
      {"widest numbers and fractions",
       {{ptime(date(1400, 1, 1)), 0, 0},
        {ptime(date(2024, 2, 29), hours(10) + microseconds(123456)), 4294967295u, 65535},
        {ptime(date(9999, 12, 31), hours(23) + microseconds(999999)), 1000000000u, 10000}}},
      {"special times",
       {{ptime(boost::posix_time::neg_infin), 1, 2},
        {ptime(boost::posix_time::pos_infin), 3, 4},
        {ptime(boost::posix_time::not_a_date_time), 5, 6}}},
      {"four times the cap", full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    // StoreNewError would trim these to 1024, whereas loading keeps every entry of a file, so this
    // row is brought in through one.
    const bool past_cap = c.entries.size() > ErrorList::kMaxEntries;
    if (past_cap) {  // only a file brings more than the cap
      fs::create_directories(dir_);
      WriteFile(file_, domain::ErrorListFile::Render(c.entries));
    }
    auto list = MakeList();
    // When the file has already supplied the entries, the loop runs over an empty vector.
    // Otherwise the conditional yields a copy, which lives until the loop ends.
    for (const auto& entry : past_cap ? std::vector<ErrorList::ErrorData>() : c.entries) {
      list->StoreNewError(entry);
    }
    remoteitf::CallParameter out;
    list->Get({}, &out);
    ASSERT_EQ(out.type, remoteitf::CallParameter::JSON_TEXT);
    // The expected text is built from the list's own entries, so this compares the rendering only,
    // not which entries were kept or in what order.
    EXPECT_EQ(boost::any_cast<const std::string&>(out.data), ReferenceAnswer(list->Entries()));
  }
}

TEST(PTimeToStringTest, FormatsWithoutFractions) {
  // The quarter second in the second row is dropped from the text. Special times have no calendar
  // fields and appear by name.
  const std::vector<std::pair<ptime, std::string>> cases = {
      {time_from_string("2016-12-31 23:59:55"), "2016-12-31 23:59:55"},
      {time_from_string("2016-05-02 13:04:05.250"), "2016-05-02 13:04:05"},
      {ptime(boost::posix_time::not_a_date_time), "not-a-date-time"},
      {ptime(boost::posix_time::pos_infin), "+infinity"},
      {ptime(boost::posix_time::neg_infin), "-infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain::PTimeToString(c.first), c.second);
  }
}

}  // namespace
