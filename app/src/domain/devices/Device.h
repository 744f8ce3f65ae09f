#pragma once
// One temperature-controller device on the field bus: its connection state, its
// control loops, its error list and the raw message operation.

#include <array>
#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "domain/fieldbus/BusRegistration.h"
#include "domain/devices/ErrorList.h"
#include "domain/devices/ErrorMemoryWalk.h"
#include "domain/devices/ILogClient.h"
#include "domain/devices/ILoopObserver.h"
#include "domain/devices/RawMessageOperation.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"
#include "remoteitf/ResourceLink.h"
#include "persistency/Persistable.h"
#include "remoteitf/Resource.h"

namespace log4cpp {
class Category;
}

namespace domain {

class ControlLoop;

// Layout version of the stored device record.
constexpr uint32_t c_class_version = 1;

// Children: props, ops (send_message, errlist_reset, errlist_clear), cloops (one
// ControlLoop per loop), errlist.
//
// Threads:
// - the event loop runs the bus callback (and with it the error-memory walk), the
//   alive-timer handler and RequestQuickInfos;
// - web-server workers run the resource operations (send_message in the raw message
//   operation), ResetDeadlineInSeconds, Save and the getters.
// The recursive lock guards state, alive flag, timeout, the identity values, the
// number of control loops, the alive counter, every use of the alive timer and the
// error-memory walk's adopt flag. The "cloops" node guards its own children.
// The number of control loops and the loop table are written only on the event loop
// (alive messages, the alive timeout) or before the device is handed out, so the
// event loop's quick-info path reads them without the lock; the state is atomic for
// the same path (a save on a web-server worker writes it).
// SendFieldBusMessage (the raw message operation) blocks without the lock.
// Lock order: device lock -> (cloops node | error list | bus). The device never calls
// its parent while it holds its lock, so a parent may take a device's lock while it
// holds its own.
//
// Lifetime: create devices only through Create or CreateFromPropertyTree. Bus
// callbacks and timer handlers reach the device through a weak reference and do
// nothing once it is gone; the bus registration is withdrawn by the destructor, and
// also when construction fails part-way. The parent is held weakly, so a device list
// and its devices do not keep each other alive.
class Device : public remoteitf::Resource,
               private persistency::Persistable,
               public boost::noncopyable,
               public std::enable_shared_from_this<Device> {
 public:
  using Ptr = std::shared_ptr<Device>;
  using Params = std::vector<remoteitf::CallParameter>;

  enum State { NEW = 0, CONNECTED = 1, DISCONNECTED = 2 };

  // A consistent copy of the values the device reports, taken under its lock.
  struct Info {
    State state = DISCONNECTED;
    uint32_t device_id = 0;
    uint8_t vendor_id = 0;
    uint8_t device_type = 0;
    uint8_t sw_version_major = 0;
    uint8_t sw_version_minor = 0;
    uint8_t num_control_loops = 0;
    float temperature = 0.0f;
    int err_state = 0;  // GetErrorState() of the error list
  };

  // name: the resource id, the bus address in decimal. Throws std::invalid_argument
  // for a null bus or a timeout below 6 seconds, boost::bad_lexical_cast for a
  // non-numeric name, and the error list's filesystem error.
  Device(std::string name, uint8_t vendor_id, uint8_t device_type, uint8_t sw_version_major,
         uint8_t sw_version_minor, uint8_t num_control_loops, float temperature,
         persistency::Persistable::SaveTrigger save_trigger, IQuendoFieldBus::Ptr field_bus,
         boost::asio::io_service& io_service, remoteitf::IResource::Ptr parent, uint32_t alive_timeout,
         ILogClient::Ptr log_client, std::string errlist_dir, State state, ILoopObserver::Ptr loop_observer = nullptr);
  ~Device() override;

  static Ptr Create(std::string name, uint8_t vendor_id, uint8_t device_type, uint8_t sw_version_major,
                    uint8_t sw_version_minor, uint8_t num_control_loops, float temperature,
                    persistency::Persistable::SaveTrigger save_trigger, IQuendoFieldBus::Ptr field_bus,
                    boost::asio::io_service& io_service, remoteitf::IResource::Ptr parent, uint32_t alive_timeout,
                    ILogClient::Ptr log_client, std::string errlist_dir, State state,
                    ILoopObserver::Ptr loop_observer = nullptr);

  // A stored record (version 0 or 1: "version", "id", "name"; version 2 also
  // "num-control-loops"); the device starts DISCONNECTED. std::runtime_error
  // "Incompatible version" for other versions.
  static Ptr CreateFromPropertyTree(const boost::property_tree::ptree& record,
                                    persistency::Persistable::SaveTrigger save_trigger,
                                    IQuendoFieldBus::Ptr field_bus, boost::asio::io_service& io_service,
                                    remoteitf::IResource::Ptr parent, unsigned int alive_timeout,
                                    ILogClient::Ptr log_client, std::string errlist_dir,
                                    ILoopObserver::Ptr loop_observer = nullptr);

  // The stored record ("version", "id", "name"). A NEW device becomes CONNECTED (or
  // DISCONNECTED when its alive messages have stopped).
  boost::property_tree::ptree Save() override;

  static std::string StateToString(State state);
  // std::invalid_argument "Unknown state" for anything but the three exact names.
  static State StringToState(const std::string& text);

  // Sets the alive timeout (0 keeps it, 1..5 are refused) and restarts the alive
  // timer if alive messages are arriving. Any thread.
  void ResetDeadlineInSeconds(unsigned int seconds);
  // Sends one quick-info request per control loop unless DISCONNECTED. Any thread.
  void RequestQuickInfos();

  // Getters; any thread.
  State GetState();
  Info GetInfo();
  // The cached quick info of every control loop, by loop number; any thread.
  std::vector<std::pair<unsigned, QuendoQuickInfoMessage>> GetLoopData();
  // Appends the device list's element of every control loop (ControlLoop::
  // AppendListElement), by loop number and separated by commas; returns how many.
  // Any thread; holds the device lock, and each loop's cache mutex in turn.
  std::size_t AppendLoopElements(std::string& out);
  // The same, for a reader that needs only each loop's 8-byte record and its
  // arrival time (the metrics scrape): no messages, no allocation. Fills loops from
  // the front by loop number and returns how many it filled. Any thread; takes the
  // device lock and, inside it, each loop's cache mutex just for the copies.
  struct LoopQuickInfo {
    unsigned loop = 0;
    QuendoQuickInfoMessage::QuickInfo record;
    boost::posix_time::ptime stamp;
  };
  using LoopQuickInfos = std::array<LoopQuickInfo, 4>;
  std::size_t GetLoopQuickInfos(LoopQuickInfos& loops);
  uint32_t GetDeviceID() const { return device_id_; }
  std::string GetName() const { return name_; }
  uint32_t GetAliveTimeout();
  ErrorList::Ptr GetErrorList() const { return error_list_; }

  // "history": the device's history node when the loop observer keeps a history;
  // made per request and never a listed child, so that the device's answer stays.
  remoteitf::IResource::Ptr GetChildByID(std::string id) override;

  // Resource operations (props, ops/send_message, ops/errlist_reset, ops/errlist_clear).
  void GetProperties(const Params& params, remoteitf::CallParameter* p_out);
  void SendFieldBusMessage(const Params& params, remoteitf::CallParameter* p_out);
  void ResetErrorList(const Params& params, remoteitf::CallParameter* p_out);
  void ClearErrorList(const Params& params, remoteitf::CallParameter* p_out);

  // The send_message conversions of the raw message operation, for this device.
  bool PTreeToFieldBusMessage(const boost::property_tree::ptree& tree, QuendoFieldBusMessage* message) {
    return raw_message_.PTreeToFieldBusMessage(tree, message);
  }
  boost::property_tree::ptree FieldBusMessageToPTree(QuendoFieldBusMessage* message) const {
    return RawMessageOperation::FieldBusMessageToPTree(message);
  }

  // Event-loop entry points: the bus callback for this device's address and the
  // alive-timer handler. Public so that the event loop's owners can drive them.
  void OnFieldBusMsgReceiveCB(const QuendoFieldBusMessage& message);
  void OnDeadlineTimeout(const boost::system::error_code& ec);

 private:
  void AddCloops(unsigned char count);
  // A stored device without a stored number of loops takes its loops, their values and
  // their number from the history's last-known values; before the device is handed out.
  void SeedLastKnownLoops();
  void ClearCloops();
  // The device's error indication off, and an alive flag still in flight stale.
  void AcknowledgeErrors();
  // generation 0: no staleness check (a direct call of OnDeadlineTimeout).
  void HandleDeadline(const boost::system::error_code& ec, uint64_t generation);
  void HandleAlive(const QuendoFieldBusMessage& message);
  void HandleQuickInfoResponse(const QuendoFieldBusMessage& message);
  // Out of line: the text's temporaries would widen every frame's stack frame.
  __attribute__((noinline)) void LogQuickInfoResponse(const QuendoFieldBusMessage& message);
  unsigned char Address() const { return static_cast<unsigned char>(device_id_ & 0xFFu); }

  log4cpp::Category& log_;
  std::string name_;  // written only before the device is handed out
  uint32_t device_id_;
  std::atomic<State> state_;
  IQuendoFieldBus::Ptr field_bus_;
  // Steady time: a clock set back must not hold off the timeout by as much.
  boost::asio::steady_timer alive_timer_;
  std::weak_ptr<remoteitf::IResource> parent_;
  bool alive_;
  std::recursive_mutex lock_;
  uint32_t alive_timeout_;
  remoteitf::IResource::Ptr cloops_;
  // The children of cloops_ by loop number, for the receive path (no name
  // lookup per frame). Changed together with them under lock_.
  std::array<std::shared_ptr<ControlLoop>, 4> loops_by_number_;
  ILogClient::Ptr log_client_;
  ILoopObserver::Ptr loop_observer_;  // handed to each control loop; may be null
  ErrorList::Ptr error_list_;
  uint8_t alive_counter_ = 0;
  uint8_t vendor_id_;
  uint8_t device_type_;
  uint8_t sw_version_major_;
  uint8_t sw_version_minor_;
  uint8_t num_control_loops_;
  float temperature_;
  uint64_t timer_generation_ = 0;  // counts the waits started on the alive timer
  ErrorMemoryWalk error_walk_;      // its adopt flag under lock_
  RawMessageOperation raw_message_;

  // How callbacks and handlers reach the device; bound by Create once a shared
  // pointer owns it.
  const remoteitf::ResourceLinkPtr<Device> link_;
  // Declared last: destroyed first, also when the constructor throws after registering.
  BusRegistration registration_;
};

}  // namespace domain
