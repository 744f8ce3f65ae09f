#pragma once
// The event log and the alarms of one run: turns what the server reports (IEventSink)
// into events and alarm states, watches the field bus for silence and the CAN
// interface for failure once a second, and saves the alarms with the log's flushes.
//
// Bus silent: no frame from any device for bus_silent seconds after one was heard in
// this run. It is one alarm for the whole bus, and the devices lost with it raise no
// device_lost alarm of their own (those raised since the last frame are taken back
// when it is raised); a device still lost one silent period after the bus came back
// then raises its own. Their device_lost events are logged all the same.
//
// Threads: the sink's calls on any thread; the watch on the event loop; the alarms'
// save on the log's writer thread. mutex_ guards the board and the watch's state;
// frames_ is atomic so that the receive path takes no lock.
// Lock order: mutex_ before the log's lock (Append is called with mutex_ held, and
// the log calls nothing back while it holds its own).

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "domain/events/AlarmBoard.h"
#include "domain/events/Event.h"
#include "domain/events/EventLog.h"
#include "domain/events/IEventSink.h"

namespace log4cpp {
class Category;
}
namespace util {
class PrometheusText;
}

namespace domain {

class EventCenter : public IEventSink {
 public:
  struct Settings {
    std::string dir = "/data/events";
    std::chrono::seconds bus_silent{10};
    std::chrono::milliseconds watch_period{1000};
    EventLog::Limits limits;
  };
  // can_failed: whether the CAN interface has lost its bus (asked once a watch period
  // on the event loop); may be empty.
  EventCenter(boost::asio::io_service& io_service, Settings settings, std::function<bool()> can_failed);
  ~EventCenter() override;

  // Reads the stored alarms and log and starts the watch; false (logged) when the log
  // cannot be opened.
  bool Start();
  // Stops the watch and flushes the log and the alarms.
  void Stop();

  // The application's own events: app_started, app_restarting, app_stopped.
  void Application(const std::string& kind, const std::string& text);

  std::vector<Event> Newest(const EventLog::Query& query) const { return log_.Newest(query); }
  uint64_t LastSeq() const { return log_.LastSeq(); }
  std::vector<Alarm> Alarms() const;
  // See AlarmBoard::Acknowledge; every acknowledgement is logged as well.
  int Acknowledge(const std::string& id, const std::string& user);
  // ostrel_alarms_active, ostrel_alarms_unacknowledged, ostrel_events_total.
  void WriteMetrics(util::PrometheusText& text) const;

  // IEventSink
  void DeviceFrame() override { frames_.fetch_add(1, std::memory_order_relaxed); }
  void DeviceDiscovered(const std::string& device) override;
  void DevicesSaved(const std::string& user) override;
  void DeviceLost(const std::string& device, unsigned timeout_seconds) override;
  void DeviceBack(const std::string& device) override;
  void LoopFault(const std::string& device, const std::string& cloop, const std::string& flag,
                 bool raised) override;
  void ErrorStored(const std::string& device, unsigned text_id) override;
  void ErrorStateReset(const std::string& device, const std::string& user) override;
  void ErrorListCleared(const std::string& device, const std::string& user) override;
  void SettingsChanged(const std::string& what, const std::string& user) override;
  void GraphiteLost(const std::string& why) override;
  void GraphiteBack(const std::string& where) override;

  // One look at the bus and the interface; the watch's timer calls it (tests call it
  // with their own time).
  void Watch(std::chrono::steady_clock::time_point now);

 private:
  // With mutex_ held.
  void Record(const std::string& kind, const std::string& device, const std::string& cloop, const std::string& flag,
              const std::string& text, const std::string& user = "");
  void RaiseAlarm(Alarm alarm);
  void ClearAlarm(const std::string& id);
  void ArmWatch();
  void SaveAlarms();
  std::string AlarmsPath() const { return settings_.dir + "/alarms.json"; }

  log4cpp::Category& logger_;
  const Settings settings_;
  const std::function<bool()> can_failed_;
  boost::asio::steady_timer timer_;
  std::atomic<uint64_t> frames_{0};

  mutable std::mutex mutex_;
  AlarmBoard board_;
  bool alarms_changed_ = false;
  // The watch's view: the frame count at the last look, when it last grew, whether
  // any frame was heard in this run, the bus and interface states.
  uint64_t frames_seen_ = 0;
  std::chrono::steady_clock::time_point last_frame_{};
  int64_t last_frame_wall_ = 0;
  bool heard_ = false;
  bool silent_ = false;
  bool can_failed_state_ = false;
  bool can_known_ = false;
  // Devices lost now; those lost while the bus was silent raised no alarm.
  std::set<std::string> lost_;
  std::set<std::string> lost_silently_;
  std::chrono::steady_clock::time_point recheck_at_{};
  bool recheck_ = false;

  // After the members its flush callback reads; closed by the destructor first.
  EventLog log_;
  bool watching_ = false;
};

}  // namespace domain
