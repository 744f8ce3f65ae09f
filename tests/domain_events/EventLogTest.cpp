// The event log's file: what a restart reads back, its bounds, a torn tail, and
// numbers that go on across restarts.

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include "domain/events/EventLog.h"
#include "util/WholeFile.h"

namespace {

using domain::Event;
using domain::EventLog;

// Writes events through EventLog, closes it and opens another on the same directory to see what a
// restart reads back. Each test has its own temporary directory, where the log keeps a current
// file and, after a rotation, an older one. Numbers, limits and damaged file ends are checked
// through Newest, LastSeq and the files themselves. The EventLines tests need no log: they check
// the text form of a single event, as a file line and as CSV.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ostrel-eventlog-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value.
  std::unique_ptr<EventLog> Open(EventLog::Limits limits = EventLog::Limits()) {
    auto log = std::make_unique<EventLog>(log4cpp::Category::getInstance("Events"), dir_, limits, nullptr);
    EXPECT_TRUE(log->Open());
    return log;
  }
  // The text carries quotes, a comma and a line break, so every event written by these tests also
  // exercises the escaping.
  static Event Make(const std::string& kind, const std::string& device = "", int64_t time = 0) {
    Event event;
    event.kind = kind;
    event.device = device;
    event.time = time;
    event.text = "Device " + device + " said \"hello\", twice.\n";
    return event;
  }
  static std::vector<uint64_t> Seqs(const std::vector<Event>& events) {
    std::vector<uint64_t> seqs;
    for (const Event& event : events) seqs.push_back(event.seq);
    return seqs;
  }
  // Equals the number of events only because a line break inside a text is escaped in the file.
  std::size_t LinesOf(const std::string& path) const {
    std::string text;
    util::ReadWholeFile(path, text);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::string dir_;
};

TEST_F(EventLogTest, EventsComeBackAfterARestartWithTheirFieldsAndNumbersGoOn) {
  {
    auto log = Open();
    EXPECT_EQ(log->Append(Make("device_lost", "5", 1800000000)), 1u);
    EXPECT_EQ(log->Append(Make("device_back", "5", 1800000010)), 2u);
    // Closed before the next log opens, so that both events are in the file by then.
    log->Close();
  }
  auto log = Open();
  EXPECT_EQ(log->LastSeq(), 2u);
  const std::vector<Event> events = log->Newest({});
  ASSERT_EQ(Seqs(events), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(events[1].kind, "device_lost");
  EXPECT_EQ(events[1].device, "5");
  EXPECT_EQ(events[1].time, 1800000000);
  // The line break at the end comes back too, although each event takes one line in the file.
  EXPECT_EQ(events[1].text, "Device 5 said \"hello\", twice.\n");
  EXPECT_EQ(log->Append(Make("app_started")), 3u);
}

TEST_F(EventLogTest, QueriesTakeTheNewestMatchingEvents) {
  auto log = Open();
  // Event i gets number i and time 1800000000 + i, so the expected numbers can be read off either
  // way.
  for (int i = 1; i <= 10; ++i) {
    log->Append(Make("device_back", std::to_string(i), 1800000000 + i));
  }
  struct Case {
    const char* name;
    // Holds the number to start after, the earliest time and the largest count. The number is
    // exclusive (after 7 begins at 8), the time inclusive (1800000009 still gives event 9). The
    // count keeps the newest: after 2 with a limit of 2 gives 10 and 9, not 3 and 4.
    EventLog::Query query;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"limit", {0, 0, 3}, {10, 9, 8}},
      {"after a number", {7, 0, 200}, {10, 9, 8}},
      {"after the newest", {10, 0, 200}, {}},
      {"since a time", {0, 1800000009, 200}, {10, 9}},
      {"after and limit", {2, 0, 2}, {10, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Seqs(log->Newest(c.query)), c.seqs);
  }
}

TEST_F(EventLogTest, AFullFileRotatesSoThatTheDiskHoldsAtMostTwoFiles) {
  EventLog::Limits limits;
  // With four events to a file, eleven split into 1..4, 5..8 and 9..11, which takes two rotations.
  limits.file_events = 4;
  limits.memory_events = 5;
  limits.sync_period = std::chrono::milliseconds(0);
  {
    auto log = Open(limits);
    for (uint64_t seq = 1; seq <= 11; ++seq) {
      log->Append(Make("device_back"));
      // One write cycle per event, so that the files split at the same place every run.
      const std::string written = "{\"seq\":" + std::to_string(seq) + ",";
      std::string text;
      // Waits until this event is in the current file; a failed read counts as not written yet.
      // The comma in the searched text keeps number 1 from matching 10 or 11.
      while (!util::ReadWholeFile(log->CurrentPath(), text) || text.find(written) == std::string::npos) {
        ::usleep(1000);
      }
    }
    log->Close();
    EXPECT_EQ(LinesOf(log->OlderPath()), 4u);  // 5..8; 1..4 went with the second rotation
    // Events 9..11, in the file begun by the second rotation.
    EXPECT_EQ(LinesOf(log->CurrentPath()), 3u);
  }
  // The newest five come from both files.
  auto log = Open(limits);
  EXPECT_EQ(log->LastSeq(), 11u);
  // memory_events is 5, so 7 and 8 come from the older file and 9..11 from the current one.
  EXPECT_EQ(Seqs(log->Newest({})), (std::vector<uint64_t>{11, 10, 9, 8, 7}));
}

TEST_F(EventLogTest, ATornTailIsDroppedAndItsNumberGivenAgainOnlyOnce) {
  {
    auto log = Open();
    log->Append(Make("device_lost", "1"));
    log->Append(Make("device_lost", "2"));
    log->Close();
  }
  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"a line cut short", "{\"seq\":3,\"time\":1800000000,\"kind\":\"dev"},
      {"a whole line of garbage", "\x01\x02garbage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The temporary stream is closed at the end of this statement, so the tail is in the file
      // before the log opens.
      std::ofstream(dir_ + "/events.jsonl", std::ios::app) << c.tail;
    }
    auto log = Open();
    // The cut line already names number 3, but it doesn't count: the last whole event is 2, and 3
    // is given to the next append.
    EXPECT_EQ(log->LastSeq(), 2u);
    EXPECT_EQ(log->Append(Make("device_back", "1")), 3u);
    log->Close();
    // The file holds whole lines only: the next start reads all three.
    auto again = Open();
    EXPECT_EQ(Seqs(again->Newest({})), (std::vector<uint64_t>{3, 2, 1}));
    again->Close();
    // For the next case: back to two events.
    std::string text;
    util::ReadWholeFile(dir_ + "/events.jsonl", text);
    // Cuts from the start of event 3 to the end of the file. If event 3 were missing, find would
    // give npos and erase would throw.
    text.erase(text.find("{\"seq\":3"));
    std::ofstream(dir_ + "/events.jsonl", std::ios::trunc) << text;
  }
}

TEST(EventLines, FileLinesReadBackAndOtherTextIsRefused) {
  Event event;
  event.seq = 7;
  event.time = 1800000000;
  event.kind = "settings_changed";
  event.user = "admin";
  // A comma, a backslash and a control byte, which must all come back unchanged.
  event.text = "Settings changed: eth0: ip=10.0.0.5, a \\ and a \x01.";
  Event read;
  ASSERT_TRUE(domain::ParseEventFileLine(domain::EventFileLine(event), &read));
  EXPECT_EQ(read.seq, 7u);
  EXPECT_EQ(read.user, "admin");
  EXPECT_EQ(read.text, event.text);
  // Refused are an empty line, an object without fields, the number 0, a missing kind and text
  // that is no JSON. Numbers start at 1, so 0 can't belong to a logged event.
  for (const char* text : {"", "{}", "{\"seq\":0,\"time\":1,\"kind\":\"x\"}", "{\"seq\":1,\"time\":1}", "not json"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(domain::ParseEventFileLine(text, &read));
  }
}

TEST(EventLines, CsvQuotesTextsThatNeedIt) {
  Event event;
  event.seq = 3;
  event.kind = "settings_changed";
  event.text = "Settings changed: eth0: ip=1, mask=\"x\"";
  std::string out;
  domain::AppendEventCsv(out, event);
  // Only the text is quoted, as it holds commas and quotes, and each inner quote is doubled: \"x\"
  // becomes \"\"x\"\", with the closing quote after it. Fields left unset stay as empty columns,
  // so the column positions don't shift.
  EXPECT_EQ(out, "3,,settings_changed,,,,,\"Settings changed: eth0: ip=1, mask=\"\"x\"\"\"\n");
}

}  // namespace
