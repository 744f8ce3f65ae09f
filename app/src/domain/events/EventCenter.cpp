/*
 * Turns reports from the application into log events and, where an operator is needed, into alarms
 * on the board. The reporting methods lock mutex_, call Record, and raise or clear the matching
 * alarm; Record, RaiseAlarm and ClearAlarm expect the lock to be held. A timer runs Watch, which
 * finds a silent bus and a failed CAN interface by itself and holds back the alarms of devices
 * that went with the bus. Changes to the board set alarms_changed_, and SaveAlarms, handed to the
 * log as a callback, writes the board when that flag is set.
 */
#include "domain/events/EventCenter.h"

#include <log4cpp/Category.hh>

#include <ctime>
#include <exception>
#include <utility>

#include "persistency/AtomicFile.h"
#include "util/Log.h"
#include "util/PrometheusText.h"
#include "util/WholeFile.h"

namespace domain {

namespace {

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }

Alarm MakeAlarm(const char* kind, const std::string& device, const std::string& text, const std::string& cloop = "",
                const std::string& flag = "") {
  Alarm alarm;
  alarm.kind = kind;
  alarm.device = device;
  alarm.cloop = cloop;
  alarm.flag = flag;
  alarm.text = text;
  return alarm;
}

// Must equal Alarm::Id() of the alarm that DeviceLost raises, or DeviceBack would clear nothing.
std::string DeviceLostId(const std::string& device) { return "device_lost/" + device; }

}  // namespace

// log_ is built from settings_, so settings_ has to be declared before it in the class. can_failed
// may be empty; Watch then takes the interface as working.
EventCenter::EventCenter(boost::asio::io_service& io_service, Settings settings, std::function<bool()> can_failed)
    : logger_(log4cpp::Category::getInstance("Events")),
      settings_(std::move(settings)),
      can_failed_(std::move(can_failed)),
      timer_(io_service),
      log_(logger_, settings_.dir, settings_.limits, [this] { SaveAlarms(); }) {}

EventCenter::~EventCenter() { Stop(); }

// The stored alarms are loaded before the watch starts, so its first round compares with them and
// does not log a CAN failure that held across the restart a second time. An unreadable alarms text
// costs only the stored alarms, but a log that does not open makes Start fail with no watch armed.
bool EventCenter::Start() {
  std::string text;
  if (util::ReadWholeFile(AlarmsPath(), text)) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!board_.FromJson(text)) {
      OSTREL_LOG(logger_, log4cpp::Priority::WARN,
                 "Alarms: cannot read '" << AlarmsPath() << "'; starting without stored alarms");
    }
  }
  if (!log_.Open()) {
    return false;
  }
  watching_ = true;
  ArmWatch();
  return true;
}

void EventCenter::Stop() {
  // The destructor calls Stop as well, so after an explicit Stop the timer part is skipped.
  if (watching_) {
    watching_ = false;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
  }
  log_.Close();
}

void EventCenter::ArmWatch() {
  timer_.expires_after(settings_.watch_period);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // Cancelling sets ec, but a wait that had already expired arrives without an error, so
    // watching_ is tested too.
    if (ec || !watching_) {
      return;
    }
    Watch(std::chrono::steady_clock::now());
    // Armed again only after Watch has returned, so rounds do not overlap and one wait is pending
    // at a time.
    ArmWatch();
  });
}

void EventCenter::Record(const std::string& kind, const std::string& device, const std::string& cloop,
                         const std::string& flag, const std::string& text, const std::string& user) {
  Event event;
  event.kind = kind;
  event.device = device;
  event.cloop = cloop;
  event.flag = flag;
  event.text = text;
  event.user = user;
  log_.Append(std::move(event));
}

// The flag is set only when the board really changed; a repeated report of an active alarm causes
// no write.
void EventCenter::RaiseAlarm(Alarm alarm) {
  if (board_.Raise(alarm, WallNow())) {
    alarms_changed_ = true;
  }
}

void EventCenter::ClearAlarm(const std::string& id) {
  if (board_.Clear(id, WallNow())) {
    alarms_changed_ = true;
  }
}

// Locks mutex_ itself, and std::mutex is not recursive, so it must not be called by a thread that
// holds the lock.
void EventCenter::SaveAlarms() {
  std::string text;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!alarms_changed_) {
      return;
    }
    // Reset under the same lock as the copy: a change made during the write below sets the flag
    // again and goes into the next save.
    alarms_changed_ = false;
    text = board_.ToJson();
  }
  // Outside the lock: the write waits for the disk (fsync before the rename).
  try {
    persistency::ReplaceFileAtomically(AlarmsPath(), text);
  } catch (const std::exception& e) {
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR, "Alarms: cannot save '" << AlarmsPath() << "': " << e.what());
  }
}

void EventCenter::Application(const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record(kind, "", "", "", text);
}

std::vector<Alarm> EventCenter::Alarms() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return board_.List();
}

int EventCenter::Acknowledge(const std::string& id, const std::string& user) {
  int count;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    count = board_.Acknowledge(id, user, WallNow());
    if (count > 0) {
      alarms_changed_ = true;
    }
  }
  // 0 means "all" found nothing to acknowledge and -1 an unknown id; neither changed the board, so
  // there is nothing to save.
  if (count > 0) {
    log_.Poke();
  }
  return count;
}

void EventCenter::WriteMetrics(util::PrometheusText& text) const {
  std::vector<Alarm> alarms;
  std::size_t unacknowledged;
  {
    // Both values are read under one lock, so they describe the same moment; the text is built
    // after it is released.
    std::lock_guard<std::mutex> guard(mutex_);
    alarms = board_.List();
    unacknowledged = board_.Unacknowledged();
  }
  using Type = util::PrometheusText::Type;
  text.Family("ostrel_alarms_active", Type::kGauge, "1 for every alarm whose condition holds now.");
  for (const Alarm& alarm : alarms) {
    if (!alarm.active) {
      continue;
    }
    std::string labels;
    util::PrometheusText::AddLabel(labels, "kind", alarm.kind);
    util::PrometheusText::AddLabel(labels, "device", alarm.device);
    // One device can have several loop faults at once; without these two labels their samples
    // would carry identical labels.
    if (alarm.kind == "loop_fault") {
      util::PrometheusText::AddLabel(labels, "cloop", alarm.cloop);
      util::PrometheusText::AddLabel(labels, "flag", alarm.flag);
    }
    text.Sample(labels, 1);
  }
  text.Family("ostrel_alarms_unacknowledged", Type::kGauge, "Alarms not acknowledged yet, active or cleared.");
  text.Sample({}, static_cast<int64_t>(unacknowledged));
  text.Family("ostrel_events_total", Type::kCounter, "Events logged, the number of the newest one.");
  text.Sample({}, static_cast<int64_t>(log_.LastSeq()));
}

void EventCenter::DeviceDiscovered(const std::string& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("device_discovered", device, "", "", "Device " + device + " discovered on the field bus.");
  // A new device that was lost before it was saved comes back as a new one.
  lost_.erase(device);
  lost_silently_.erase(device);
  ClearAlarm(DeviceLostId(device));
}

void EventCenter::DevicesSaved(const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("device_saved", "", "", "", "The device list was saved.", user);
}

void EventCenter::DeviceLost(const std::string& device, unsigned timeout_seconds) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("device_lost", device, "", "",
         "Device " + device + " lost: no alive message for " + std::to_string(timeout_seconds) + " s");
  // lost_ holds the device whether or not an alarm is raised, as the recheck in Watch needs to
  // know who is still away.
  lost_.insert(device);
  // While the bus is silent its own alarm covers the device. The loss is logged, but its alarm
  // waits for the recheck after the bus returns.
  if (silent_) {
    lost_silently_.insert(device);
    return;
  }
  RaiseAlarm(MakeAlarm("device_lost", device, "Device " + device + " does not answer"));
}

void EventCenter::DeviceBack(const std::string& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("device_back", device, "", "", "Device " + device + " is back.");
  lost_.erase(device);
  lost_silently_.erase(device);
  ClearAlarm(DeviceLostId(device));
}

void EventCenter::LoopFault(const std::string& device, const std::string& cloop, const std::string& flag,
                            bool raised) {
  // Has to match Alarm::Id(), which drops empty parts, so device, cloop and flag must not be
  // empty. Device 5, loop 0 and flag RTemp_Err give loop_fault/5/0/RTemp_Err.
  std::string id = "loop_fault/";
  id.append(device).append(1, '/').append(cloop).append(1, '/').append(flag);
  std::lock_guard<std::mutex> guard(mutex_);
  // The alarm's state decides, so that a fault that holds across a restart is not
  // logged again, and a clear without a raise is not logged at all.
  if (raised == board_.IsActive(id)) {
    return;
  }
  const std::string where = "Device " + device + ", loop " + cloop + ": ";
  if (raised) {
    Record("loop_fault_raised", device, cloop, flag, where + "fault " + flag + " raised.");
    RaiseAlarm(MakeAlarm("loop_fault", device, where + flag, cloop, flag));
  } else {
    Record("loop_fault_cleared", device, cloop, flag, where + "fault " + flag + " cleared.");
    ClearAlarm(id);
  }
}

void EventCenter::ErrorStored(const std::string& device, unsigned text_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("error_stored", device, "", "",
         "Device " + device + " stored a new error (code " + std::to_string(text_id) + ").");
  // One alarm per device: a further error while it is active adds an event but leaves the alarm as
  // it is. The code appears only in the event.
  RaiseAlarm(MakeAlarm("error_new", device, "Device " + device + " stored a new error"));
}

void EventCenter::ErrorStateReset(const std::string& device, const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("error_state_reset", device, "", "", "The error state of device " + device + " was reset.", user);
  // Resetting the error state and clearing the error list both end the same alarm; whichever comes
  // second finds it inactive and changes nothing.
  ClearAlarm("error_new/" + device);
}

void EventCenter::ErrorListCleared(const std::string& device, const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("error_list_cleared", device, "", "", "The error list of device " + device + " was cleared.", user);
  ClearAlarm("error_new/" + device);
}

void EventCenter::SettingsChanged(const std::string& what, const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("settings_changed", "", "", "", "Settings changed: " + what, user);
}

void EventCenter::GraphiteLost(const std::string& why) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("graphite_lost", "", "", "", "Graphite cannot be reached: " + why);
}

void EventCenter::GraphiteBack(const std::string& where) {
  std::lock_guard<std::mutex> guard(mutex_);
  Record("graphite_back", "", "", "", "Graphite is reached again at " + where + ".");
}

// Silence is measured between rounds, from the last one that saw the frame count change. With
// bus_silent at 10 s and that round at 100 s, the first round at or after 110 s reports it.
void EventCenter::Watch(std::chrono::steady_clock::time_point now) {
  // Relaxed order is enough, as only a change of the number matters and no other data is read on
  // the strength of it.
  const uint64_t frames = frames_.load(std::memory_order_relaxed);
  // Asked before the lock is taken, so the callback does not run under mutex_.
  const bool can_failed = can_failed_ && can_failed_();
  std::lock_guard<std::mutex> guard(mutex_);
  // Until the first frame arrives, each round moves last_frame_ forward, so a bus that has not
  // been heard yet is not reported as silent.
  if (frames != frames_seen_ || !heard_) {
    if (frames != frames_seen_) {
      heard_ = true;
    }
    frames_seen_ = frames;
    last_frame_ = now;
    last_frame_wall_ = WallNow();
    if (silent_) {
      silent_ = false;
      Record("bus_back", "", "", "", "The field bus is back: devices send frames again.");
      ClearAlarm("bus_silent");
      // The devices get another bus_silent period to report back before those still lost receive
      // their own alarms.
      recheck_ = true;
      recheck_at_ = now + settings_.bus_silent;
    }
  } else if (heard_ && !silent_ && now - last_frame_ >= settings_.bus_silent) {
    silent_ = true;
    // Silent again before the recheck was due: it is called off, but lost_silently_ is kept for
    // the next return of the bus.
    recheck_ = false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.bus_silent).count();
    Record("bus_silent", "", "", "",
           "The field bus is silent: no frame from any device for " + std::to_string(seconds) + " s.");
    RaiseAlarm(MakeAlarm("bus_silent", "", "The field bus is silent"));
    // The devices lost since the last frame went with the bus.
    for (const std::string& id : board_.Withdraw("device_lost", last_frame_wall_ - 1)) {
      // Cuts the device out of the id: device_lost/5 gives 5.
      lost_silently_.insert(id.substr(id.find('/') + 1));
      alarms_changed_ = true;
    }
  }
  if (recheck_ && now >= recheck_at_) {
    recheck_ = false;
    for (const std::string& device : lost_silently_) {
      // A withdrawn alarm may have cleared already because its device came back before the silence
      // was noticed; such a device is no longer in lost_ and gets no new alarm.
      if (lost_.count(device) != 0) {
        RaiseAlarm(MakeAlarm("device_lost", device, "Device " + device + " does not answer"));
      }
    }
    lost_silently_.clear();
  }
  // Entered in the first round and then only when the state changes. In the first round the stored
  // alarm decides: a failure already on the board is not logged again, and an active alarm with a
  // working interface is logged as recovered.
  if (!can_known_ || can_failed != can_failed_state_) {
    const bool changed = can_known_ && can_failed != can_failed_state_;
    can_known_ = true;
    can_failed_state_ = can_failed;
    if (can_failed && (changed || !board_.IsActive("can_failed"))) {
      Record("can_failed", "", "", "", "The CAN interface failed: the box cannot reach the field bus.");
      RaiseAlarm(MakeAlarm("can_failed", "", "The CAN interface has failed"));
    } else if (!can_failed && board_.IsActive("can_failed")) {
      Record("can_recovered", "", "", "", "The CAN interface recovered.");
      ClearAlarm("can_failed");
    }
  }
  // Runs in each round, so a change still unsaved from any of the methods above is signalled again
  // until SaveAlarms resets the flag.
  if (alarms_changed_) {
    log_.Poke();
  }
}

}  // namespace domain
