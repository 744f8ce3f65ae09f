// The alarms: their states on the board, and what the event center makes of the
// server's reports (bus silence, lost devices, loop faults, the CAN interface), also
// across a restart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "domain/events/AlarmBoard.h"
#include "domain/events/EventCenter.h"
#include "util/PrometheusText.h"

namespace {

using domain::Alarm;
using domain::AlarmBoard;
using domain::EventCenter;
using Clock = std::chrono::steady_clock;

// Follows an alarm's life on AlarmBoard directly, then through EventCenter, which turns the
// server's reports into alarms and logged events. The board tests pass plain integers as times and
// the center tests hand Watch their own time points, so nothing has to wait. The fixture gives
// each test a temporary directory, and a second Start on the same directory plays a restart. A
// cleared alarm leaves ActiveIds but stays in Alarms until it is acknowledged, so the tests
// compare both, and Kinds for what was logged.
Alarm Make(const char* kind, const char* device = "", const char* cloop = "", const char* flag = "") {
  Alarm alarm;
  alarm.kind = kind;
  alarm.device = device;
  alarm.cloop = cloop;
  alarm.flag = flag;
  return alarm;
}

// Keeps the board's own order, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> Ids(const std::vector<Alarm>& alarms) {
  std::vector<std::string> ids;
  for (const Alarm& alarm : alarms) ids.push_back(alarm.Id());
  return ids;
}

TEST(AlarmBoard, AnAlarmStaysUntilItHasClearedAndBeenAcknowledged) {
  EXPECT_EQ(Make("loop_fault", "5", "0", "RTemp_Err").Id(), "loop_fault/5/0/RTemp_Err");
  EXPECT_EQ(Make("bus_silent").Id(), "bus_silent");
  struct Case {
    const char* name;
    bool acknowledge_first;
  } cases[] = {{"acknowledged, then cleared", true}, {"cleared, then acknowledged", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlarmBoard board;
    EXPECT_TRUE(board.Raise(Make("device_lost", "5"), 100));
    EXPECT_FALSE(board.Raise(Make("device_lost", "5"), 101));  // already active
    if (c.acknowledge_first) {
      // Returns how many alarms were newly acknowledged. This one stays listed because it is still
      // active.
      EXPECT_EQ(board.Acknowledge("device_lost/5", "admin", 110), 1);
      ASSERT_EQ(board.List().size(), 1u);
      EXPECT_EQ(board.List()[0].user, "admin");
      EXPECT_TRUE(board.List()[0].active);
      EXPECT_TRUE(board.Clear("device_lost/5", 120));
    } else {
      EXPECT_TRUE(board.Clear("device_lost/5", 120));
      ASSERT_EQ(board.List().size(), 1u);
      EXPECT_FALSE(board.List()[0].active);
      EXPECT_EQ(board.List()[0].cleared, 120);
      EXPECT_EQ(board.Acknowledge("device_lost/5", "admin", 130), 1);
    }
    EXPECT_TRUE(board.List().empty());
    // Once cleared and acknowledged the alarm is gone, and an id the board doesn't hold gives -1,
    // not 0.
    EXPECT_EQ(board.Acknowledge("device_lost/5", "admin", 140), -1);
  }
}

TEST(AlarmBoard, AcknowledgingAllTakesTheUnacknowledgedAndARaiseAgainReopensACleared) {
  AlarmBoard board;
  board.Raise(Make("device_lost", "5"), 100);
  board.Raise(Make("bus_silent"), 200);
  board.Raise(Make("error_new", "7"), 150);
  // Latest raise first: 200, 150, 100, although they were raised in another order.
  EXPECT_EQ(Ids(board.List()), (std::vector<std::string>{"bus_silent", "error_new/7", "device_lost/5"}));
  board.Clear("error_new/7", 160);
  // Reopens the entry cleared at 160 instead of adding a second one, so the list still has three
  // alarms below.
  board.Raise(Make("error_new", "7"), 170);  // before anyone acknowledged it
  EXPECT_TRUE(board.IsActive("error_new/7"));
  EXPECT_EQ(board.Acknowledge("bus_silent", "op", 210), 1);
  EXPECT_EQ(board.Unacknowledged(), 2u);
  // Counts only what was still open: error_new/7 and device_lost/5, as bus_silent was acknowledged
  // at 210. A repeat finds none and gives 0.
  EXPECT_EQ(board.Acknowledge("all", "op", 220), 2);
  EXPECT_EQ(board.Acknowledge("all", "op", 230), 0);
  EXPECT_EQ(board.List().size(), 3u);  // all still active

  AlarmBoard read;
  ASSERT_TRUE(read.FromJson(board.ToJson()));
  EXPECT_EQ(Ids(read.List()), Ids(board.List()));
  EXPECT_EQ(read.List()[0].user, "op");
  // A refused text must leave the board as it was, hence the three alarms still there afterwards.
  EXPECT_FALSE(read.FromJson("{\"alarms\":[{\"no kind\":1}]}"));
  EXPECT_EQ(read.List().size(), 3u);
}

class EventCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/ostrel-alarms-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    Start();
  }
  void TearDown() override {
    // The center goes before its directory is removed under it.
    center_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void Start() {
    // Without this the assignment below would build the new center while the old one still existed
    // on the same directory.
    center_.reset();
    EventCenter::Settings settings;
    settings.dir = dir_;
    settings.bus_silent = std::chrono::seconds(10);
    // The callback reads can_failed_ at each call, so a test changes the interface's state just by
    // setting the flag.
    center_ = std::make_unique<EventCenter>(io_, settings, [this] { return can_failed_; });
    ASSERT_TRUE(center_->Start());
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    // Newest gives the latest event first; inserting at the front turns that into the order of
    // logging.
    for (const auto& event : center_->Newest({})) kinds.insert(kinds.begin(), event.kind);
    return kinds;
  }
  std::vector<std::string> ActiveIds() const {
    std::vector<std::string> ids;
    for (const Alarm& alarm : center_->Alarms()) {
      if (alarm.active) ids.push_back(alarm.Id());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Declared before center_ and so destroyed after it. No test runs it; the tests call Watch
  // themselves in place of a timer.
  boost::asio::io_service io_;
  bool can_failed_ = false;
  std::string dir_;
  std::unique_ptr<EventCenter> center_;
};

TEST_F(EventCenterTest, ASilentBusIsOneAlarmAndTheDevicesLostWithItRaiseNone) {
  const Clock::time_point t0 = Clock::now();
  // DeviceFrame takes no time, so the Watch call after it supplies the moment from which silence
  // is counted.
  center_->DeviceFrame();
  center_->Watch(t0);
  center_->DeviceLost("5", 6);  // its alive timeout ran out before the bus counted as silent
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{"device_lost/5"}));
  center_->Watch(t0 + std::chrono::seconds(9));
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{"device_lost/5"}));
  // The limit of 10 s is inclusive: 9 s is not yet silent, 10 s is. The bus alarm also takes the
  // place of device_lost/5, which would only repeat the same cause.
  center_->Watch(t0 + std::chrono::seconds(10));
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{"bus_silent"}));
  center_->DeviceLost("6", 30);
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{"bus_silent"}));

  // Back: device 5 answers again, 6 does not and raises its own alarm one silent period later.
  center_->DeviceFrame();
  center_->Watch(t0 + std::chrono::seconds(12));
  center_->DeviceBack("5");
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{}));
  // Without another frame the bus itself would count as silent at 22 s, 10 s after the Watch at 12
  // s, and device 6 would get no alarm of its own.
  center_->DeviceFrame();
  center_->Watch(t0 + std::chrono::seconds(22));
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{"device_lost/6"}));
  // The second device_lost is device 6, logged during the silence although no alarm was raised
  // then. Its later alarm adds no further event.
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"device_lost", "bus_silent", "device_lost", "bus_back",
                                               "device_back"}));
  // The cleared bus_silent waits for its acknowledgement.
  EXPECT_EQ(center_->Acknowledge("bus_silent", "op"), 1);
  // device_lost/5 was never acknowledged, yet it doesn't wait here: the bus alarm withdrew it
  // altogether.
  EXPECT_EQ(Ids(center_->Alarms()), (std::vector<std::string>{"device_lost/6"}));
}

TEST_F(EventCenterTest, FaultsAndTheInterfaceRaiseAndClearOnceAndSurviveARestart) {
  center_->LoopFault("5", "0", "RTemp_Err", true);
  // A repeated report changes nothing; Kinds below shows a single loop_fault_raised.
  center_->LoopFault("5", "0", "RTemp_Err", true);
  center_->LoopFault("5", "1", "Reg_Err", false);  // never raised: nothing to tell
  can_failed_ = true;
  center_->Watch(Clock::now());
  center_->ErrorStored("7", 17);
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{"can_failed", "error_new/7", "loop_fault/5/0/RTemp_Err"}));
  // Acknowledged while active, so it stays for now. This must survive the restart: the reset
  // further down then removes the alarm at once, and it is missing from the waiting ones.
  EXPECT_EQ(center_->Acknowledge("error_new/7", "admin"), 1);

  Start();  // a restart: the fault still holds, the interface is back, the error was reset meanwhile
  // The server reports a standing fault anew after a restart. The restored alarm is already
  // active, so no second loop_fault_raised is logged.
  center_->LoopFault("5", "0", "RTemp_Err", true);
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{"can_failed", "error_new/7", "loop_fault/5/0/RTemp_Err"}));
  can_failed_ = false;
  center_->Watch(Clock::now());
  center_->ErrorStateReset("7", "admin");
  center_->LoopFault("5", "0", "RTemp_Err", false);
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{}));
  std::vector<std::string> waiting = Ids(center_->Alarms());  // raised in the same second: any order
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<std::string>{"can_failed", "loop_fault/5/0/RTemp_Err"}));
  // Three events from before the restart and three from after it, in one unbroken log.
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"loop_fault_raised", "can_failed", "error_stored", "can_recovered",
                                               "error_state_reset", "loop_fault_cleared"}));
  const auto events = center_->Newest({});
  // Newest first: the front is the cleared loop fault, and the one behind it is the reset by
  // admin.
  EXPECT_EQ(events.front().flag, "RTemp_Err");
  EXPECT_EQ(events[1].user, "admin");

  util::PrometheusText text;
  center_->WriteMetrics(text);
  // The two are can_failed and the loop fault, both cleared but not acknowledged. The total of 6
  // includes the events logged before the restart.
  EXPECT_NE(text.Text().find("ostrel_alarms_unacknowledged 2\n"), std::string::npos) << text.Text();
  EXPECT_NE(text.Text().find("ostrel_events_total 6\n"), std::string::npos) << text.Text();
  // No alarm is active at this point, so one is raised again to get a series with all its labels.
  center_->LoopFault("5", "0", "RTemp_Err", true);
  util::PrometheusText active;
  center_->WriteMetrics(active);
  const char* const series = "ostrel_alarms_active{kind=\"loop_fault\",device=\"5\",cloop=\"0\",flag=\"RTemp_Err\"} 1";
  EXPECT_NE(active.Text().find(series), std::string::npos)
      << active.Text();
}

}  // namespace
