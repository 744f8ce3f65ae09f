/*
 * Represents one field-bus device as a node of the resource tree and tracks whether it is still
 * there. Bus frames enter through one callback, which passes them to the alive, error-list or
 * quick-info handling; quick infos end in the loop nodes, while alive messages refresh the device
 * data and restart a deadline timer. When that timer runs out, a connected device becomes
 * disconnected and a new one is removed from its parent. Timer, bus and web operations reach the
 * device through a link that the factory functions bind after construction. The recursive device
 * lock guards the shared fields, and disk writes, events and calls to the parent wait until it is
 * released.
 */
#include "domain/devices/Device.h"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <cmath>
#include <log4cpp/Category.hh>
#include <stdexcept>

#include "domain/devices/ControlLoop.h"
#include "domain/devices/GuardedResource.h"
#include "domain/devices/ListChanges.h"
#include "domain/events/EventSink.h"
#include "domain/fieldbus/QuendoAliveMessage.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"
#include "remoteitf/JsonWriter.h"
#include "remoteitf/LoginUser.h"
#include "util/Log.h"

namespace domain {

namespace ptree_ns = boost::property_tree;

namespace {

// Lower bound in seconds for both the constructor and ResetDeadlineInSeconds: 6 is accepted, 5 is
// not.
constexpr uint32_t kMinAliveTimeout = 6;

// The id must be a decimal number before anything is built from it (an empty id
// fails here with the cast error, not in the resource base).
const std::string& CheckedDeviceName(const std::string& name) {
  (void)boost::lexical_cast<uint32_t>(name);
  // Handing the argument back lets the check run inside the initialiser of the resource base,
  // ahead of all members.
  return name;
}

}  // namespace

// The name must be the device's number in decimal: "7" gives the node id "7", device_id_ 7 and the
// display name "Device-7". Members are initialised in the order of their declaration in the class,
// not in the order written here, so log_, field_bus_, cloops_ and device_id_ have to be declared
// before error_walk_ and raw_message_, which are built from them.
Device::Device(std::string name, uint8_t vendor_id, uint8_t device_type, uint8_t sw_version_major,
               uint8_t sw_version_minor, uint8_t num_control_loops, float temperature,
               persistency::Persistable::SaveTrigger save_trigger, IQuendoFieldBus::Ptr field_bus,
               boost::asio::io_service& io_service, remoteitf::IResource::Ptr parent, uint32_t alive_timeout,
               ILogClient::Ptr log_client, std::string errlist_dir, State state, ILoopObserver::Ptr loop_observer)
    : remoteitf::Resource(CheckedDeviceName(name)),
      persistency::Persistable(std::move(save_trigger)),
      log_(log4cpp::Category::getInstance("Device-" + name)),
      name_("Device-" + name),
      device_id_(boost::lexical_cast<uint32_t>(name)),
      state_(state),
      field_bus_(std::move(field_bus)),
      alive_timer_(io_service, std::chrono::seconds(alive_timeout)),
      parent_(parent),
      alive_(state != DISCONNECTED),
      alive_timeout_(alive_timeout),
      cloops_(std::make_shared<GuardedResource>("cloops")),
      log_client_(std::move(log_client)),
      loop_observer_(std::move(loop_observer)),
      vendor_id_(vendor_id),
      device_type_(device_type),
      sw_version_major_(sw_version_major),
      sw_version_minor_(sw_version_minor),
      num_control_loops_(num_control_loops),
      temperature_(temperature),
      error_walk_(log_, field_bus_, Address(), GetID()),
      raw_message_(log_, field_bus_, cloops_, device_id_),
      link_(std::make_shared<remoteitf::ResourceLink<Device>>("The device no longer exists.")) {
  util::ScopeTrace trace(log_, "Device");
  // The argument was moved into the member above, so the check has to look at field_bus_ and not
  // at field_bus, which is empty by now.
  if (!field_bus_) {
    throw std::invalid_argument("FieldBus pointer invalid or missing.");
  }
  if (alive_timeout_ < kMinAliveTimeout) {
    throw std::invalid_argument("Alive message timeout is too small! Timer will always time out!");
  }

  // The operation nodes may outlive the device in a web-server worker that walked to
  // them; they reach the device through the link and fail once it is gone.
  const auto linked = [this](auto member) { return remoteitf::LinkedOperation(link_, member); };
  const auto refused = &remoteitf::NotImplementedOperation;

  // The properties answer the first operation only; the three others are refused. The nodes below
  // "ops" take the same handler for their first two operations, so both have the same effect.
  auto props = remoteitf::Redirector::Create("props", linked(&Device::GetProperties), refused, refused, refused);
  auto ops = remoteitf::Resource::Create("ops");
  ops->AddChild(remoteitf::Redirector::Create("send_message", linked(&Device::SendFieldBusMessage),
                                              linked(&Device::SendFieldBusMessage), refused, refused));
  ops->AddChild(remoteitf::Redirector::Create("errlist_reset", linked(&Device::ResetErrorList),
                                              linked(&Device::ResetErrorList), refused, refused));
  ops->AddChild(remoteitf::Redirector::Create("errlist_clear", linked(&Device::ClearErrorList),
                                              linked(&Device::ClearErrorList), refused, refused));
  AddChild(props);
  AddChild(ops);
  AddChild(cloops_);

  // A count of 0 or above 4 creates no nodes, although num_control_loops_ keeps the number it was
  // given.
  AddCloops(num_control_loops_);

  OSTREL_DEBUG(log_, "Device: Registering callbacks for device-specific messages");
  // The link is not bound until the constructor has returned, so a frame that arrives in between
  // finds no device and cannot meet the error list before it is created below.
  registration_ = BusRegistration::ReceiveByID(
      field_bus_, Address(),
      remoteitf::LinkedEvent(link_, [](Device& device, const QuendoFieldBusMessage& message) {
        device.OnFieldBusMsgReceiveCB(message);
      }));

  // The name was only copied in the initialisers, so it is still whole here.
  error_list_ = ErrorList::Create("errlist", std::move(errlist_dir), name);
  AddChild(error_list_);

  // Zero keeps the configured timeout and just starts the wait. A device created as DISCONNECTED
  // is not alive, so no timer runs for it until its first alive message.
  ResetDeadlineInSeconds(0);
}

// Runs when the last shared pointer goes, which may be at the end of HandleDeadline. The
// registration is given up before the members a frame handler would use, and cancelling the timer
// takes an error code so that nothing is thrown from the destructor.
Device::~Device() {
  // First stop the bus from calling: the link has expired already, so a callback in
  // flight on the event loop finds no device.
  registration_ = BusRegistration();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    boost::system::error_code ignored;
    alive_timer_.cancel(ignored);
  }
  error_list_.reset();
  log_client_.reset();
  cloops_.reset();
  parent_.reset();
  field_bus_.reset();
}

// Use this or CreateFromPropertyTree rather than the constructor: the link can be bound only once
// a shared pointer owns the device, and without the bind the operations, bus frames and deadlines
// would not reach it.
Device::Ptr Device::Create(std::string name, uint8_t vendor_id, uint8_t device_type, uint8_t sw_version_major,
                           uint8_t sw_version_minor, uint8_t num_control_loops, float temperature,
                           persistency::Persistable::SaveTrigger save_trigger, IQuendoFieldBus::Ptr field_bus,
                           boost::asio::io_service& io_service, remoteitf::IResource::Ptr parent,
                           uint32_t alive_timeout, ILogClient::Ptr log_client, std::string errlist_dir,
                           State state, ILoopObserver::Ptr loop_observer) {
  auto device = std::make_shared<Device>(std::move(name), vendor_id, device_type, sw_version_major,
                                         sw_version_minor, num_control_loops, temperature, std::move(save_trigger),
                                         std::move(field_bus), io_service, std::move(parent), alive_timeout,
                                         std::move(log_client), std::move(errlist_dir), state,
                                         std::move(loop_observer));
  device->link_->Bind(device);
  return device;
}

// Rebuilds a device from its stored record. It starts DISCONNECTED, with vendor, type, software
// version and temperature at zero until an alive message fills them in. A missing or unreadable
// version, id or name throws from the property tree.
Device::Ptr Device::CreateFromPropertyTree(const boost::property_tree::ptree& record,
                                           persistency::Persistable::SaveTrigger save_trigger,
                                           IQuendoFieldBus::Ptr field_bus, boost::asio::io_service& io_service,
                                           remoteitf::IResource::Ptr parent, unsigned int alive_timeout,
                                           ILogClient::Ptr log_client, std::string errlist_dir,
                                           ILoopObserver::Ptr loop_observer) {
  // Only version 2 carries a loop count, and a count above 4 is taken as 0. Versions 0 and 1 start
  // with 0 loops, and version 3 or higher is refused.
  const unsigned int version = record.get<unsigned int>("version");
  uint8_t num_control_loops = 0;
  if (version == 2) {
    const auto stored = static_cast<uint8_t>(record.get<unsigned int>("num-control-loops") & 0xFFu);
    num_control_loops = stored > 4 ? 0 : stored;
  } else if (version > 2) {
    throw std::runtime_error("Incompatible version");
  }
  // Version 2 records identify the device the same way as the older ones.
  const std::string id = record.get<std::string>("id");
  const std::string name = record.get<std::string>("name");

  auto device = std::make_shared<Device>(id, 0, 0, 0, 0, num_control_loops, 0.0f, std::move(save_trigger),
                                         std::move(field_bus), io_service, std::move(parent), alive_timeout,
                                         std::move(log_client), std::move(errlist_dir), DISCONNECTED,
                                         std::move(loop_observer));
  // Replaces the "Device-" name the constructor derived from the id; the node id itself stays the
  // number.
  device->name_ = name;
  // Without a count from the record, nodes and values come from the loop history, if there is one.
  // This happens before the bind, so no bus frame can interfere.
  if (num_control_loops == 0) {
    device->SeedLastKnownLoops();
  }
  device->link_->Bind(device);
  return device;
}

boost::property_tree::ptree Device::Save() {
  util::ScopeTrace trace(log_, "Save");
  ptree_ns::ptree record;
  record.put("version", std::to_string(c_class_version));
  record.put("id", GetID());
  record.put("name", name_);
  {
    // Declared before the guard and therefore destroyed after it: the device lock is already free
    // when this object ends. The same order is kept in HandleDeadline and HandleAlive.
    const ListChanges::Counted counted(ListChanges::kDevices);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Saving also moves the state: a NEW device that is alive becomes CONNECTED here. From then on
    // a missed deadline disconnects it instead of removing it.
    state_ = alive_ ? CONNECTED : DISCONNECTED;
  }
  return record;
}

std::string Device::StateToString(State state) {
  switch (state) {
    case NEW:
      return "NEW";
    case CONNECTED:
      return "CONNECTED";
    case DISCONNECTED:
      return "DISCONNECTED";
  }
  return "UNKNOWN";
}

// Reverses StateToString for the three real states; the text "UNKNOWN" is not accepted and throws
// like any other word.
Device::State Device::StringToState(const std::string& text) {
  if (text == "NEW") {
    return NEW;
  }
  if (text == "CONNECTED") {
    return CONNECTED;
  }
  if (text == "DISCONNECTED") {
    return DISCONNECTED;
  }
  throw std::invalid_argument("Unknown state");
}

// Restarts the alive deadline and optionally changes its length. With a timeout of 30, passing 0
// restarts at 30, passing 60 stores 60 and restarts with it, and passing 5 logs an error and
// restarts at 30. HandleAlive calls this with the lock already held, which is why the mutex has to
// be recursive.
void Device::ResetDeadlineInSeconds(unsigned int seconds) {
  OSTREL_DEBUG(log_, "ResetDeadlineInSeconds  ENTRY");
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (seconds >= kMinAliveTimeout) {
    alive_timeout_ = seconds;
    log_.info("ResetDeadlineInSeconds: New timeout set to " + std::to_string(seconds) + " seconds.");
  } else if (seconds != 0) {
    log_.error("ResetDeadlineInSeconds: New timeout not accepted. " + std::to_string(seconds) +
               " seconds is too small and will always time out.");
  }
  // A new timeout has been stored by now even if the device is not alive; it takes effect when the
  // next alive message starts the timer.
  if (!alive_) {
    return;
  }
  OSTREL_DEBUG(log_, "ResetDeadlineInSecondsResetting the deadline timer to " << alive_timeout_
                                                                              << " seconds from now.");
  // Throws boost::system::system_error when the timer cannot be set.
  alive_timer_.expires_after(std::chrono::seconds(alive_timeout_));
  // A wait that has already expired cannot be cancelled any more: its handler may be
  // queued behind the message that restarts the timer. The generation tells such a
  // handler that it is stale.
  const uint64_t generation = ++timer_generation_;
  // The handler carries the number of its own wait. If wait 7 has expired and is queued when an
  // alive message starts wait 8, the handler arrives with 7, finds 8 in timer_generation_ and
  // leaves the device as it is.
  alive_timer_.async_wait(remoteitf::LinkedEvent(link_, [generation](Device& device, const boost::system::error_code& wait_ec) {
    device.HandleDeadline(wait_ec, generation);
  }));
}

// Generation 0 turns off the stale check, so this call is treated as a current deadline.
void Device::OnDeadlineTimeout(const boost::system::error_code& ec) { HandleDeadline(ec, 0); }

// Decides under the lock what the missed deadline means and acts on it after the lock is released.
void Device::HandleDeadline(const boost::system::error_code& ec, uint64_t generation) {
  // The removal below may drop the parent's reference, usually the last one: keep
  // the device alive until this handler has returned.
  const std::shared_ptr<Device> keep_alive = weak_from_this().lock();
  OSTREL_DEBUG(log_, " TIMEOUT has ec " << ec.message() << " " << ec.value());
  // The usual end of a wait that was restarted or cancelled in time, so it is not logged as an
  // error.
  if (ec == boost::asio::error::operation_aborted) {
    return;
  }
  if (ec.value() > 0) {
    log_.error("OnDeadlineTimeout: Device status monitoring failed : " + ec.message());
    return;
  }

  bool remove = false;
  bool persist = false;
  {
    const ListChanges::Counted counted(ListChanges::kDevices);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (generation != 0 && generation != timer_generation_) {
      OSTREL_DEBUG(log_, "OnDeadlineTimeout: Ignoring a deadline that was reset after it expired");
      return;
    }
    log_.error(" 'Alive' message wait has timed out!");
    // Keeps ResetDeadlineInSeconds from starting another wait until HandleAlive sets the flag
    // again.
    alive_ = false;
    switch (state_) {
      case CONNECTED:
        // The loop nodes stay (with their cached values) until an alive message
        // reports a number of loops again.
        num_control_loops_ = 0;
        state_ = DISCONNECTED;
        persist = true;
        alive_counter_ = 0;
        break;
      // A device that was never saved is dropped altogether, so its state needs no change.
      case NEW:
        remove = true;
        break;
      default:
        log_.error("OnDeadlineTimeout: Unknown state for Device " + std::to_string(device_id_));
        break;
    }
  }
  // Both outcomes report the loss; a deadline that met some other state sets neither flag and
  // reports nothing.
  if (persist || remove) {
    Events().DeviceLost(GetID(), GetAliveTimeout());
  }
  // Outside the lock: the disk write takes long (see HandleAlive).
  if (persist) {
    error_list_->Persist();
  }
  // Outside the lock: the parent takes its own lock and then the devices' locks.
  if (remove) {
    // The bus registration goes first, so that the device stops listening even if something else
    // still holds a reference after the parent has let go.
    registration_.Withdraw();
    if (const std::shared_ptr<remoteitf::IResource> parent = parent_.lock()) {
      parent->DeleteChild(GetID());
    }
  }
}

// Sends one request for each loop, numbered from 0. State and count are copied first so that the
// lock is not held while sending. A NEW device is asked too; only a DISCONNECTED one is skipped.
void Device::RequestQuickInfos() {
  State state;
  uint8_t loops;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    state = state_;
    loops = num_control_loops_;
  }
  if (state == DISCONNECTED) {
    OSTREL_DEBUG(log_, "RequestQuickInfos: Not reading quickinfos for device " << GetID() << "; not alive");
    return;
  }
  OSTREL_DEBUG(log_, "RequestQuickInfos: Reading quickinfos for device " << GetID());
  for (uint8_t loop = 0; loop < loops; ++loop) {
    QuendoFieldBusMessage request;
    request.SetDirection(QuendoFieldBusMessage::REQUEST);
    request.SetIDType(QuendoFieldBusMessage::PROCESS_DATA_OBJECT);
    request.SetIdentifier(QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER);
    request.SetDeviceID(Address());
    request.SetControlLoop(loop);
    request.SetData({});  // a new message carries eight zero bytes
    field_bus_->AsyncSend(request);
  }
}

Device::State Device::GetState() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return state_;
}

Device::Info Device::GetInfo() {
  Info info;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    info.state = state_;
    info.device_id = device_id_;
    info.vendor_id = vendor_id_;
    info.device_type = device_type_;
    info.sw_version_major = sw_version_major_;
    info.sw_version_minor = sw_version_minor_;
    info.num_control_loops = num_control_loops_;
    info.temperature = temperature_;
  }
  // Read after the device lock is released, so the error state may be slightly newer than the
  // other fields.
  info.err_state = error_list_->GetErrorState();
  return info;
}

// Returns copies of the cached messages in numeric order of the loops.
std::vector<std::pair<unsigned, QuendoQuickInfoMessage>> Device::GetLoopData() {
  // Read for every loop of every device by the device list and the metrics
  // scrape: one allocation for the list, no copies while sorting ("10" comes
  // before "2" among the children's ids).
  const std::vector<remoteitf::IResource::Ptr> children = cloops_->GetChildResources();
  std::vector<std::pair<unsigned, QuendoQuickInfoMessage>> loops;
  loops.reserve(children.size());
  for (const remoteitf::IResource::Ptr& child : children) {
    if (auto* control_loop = dynamic_cast<ControlLoop*>(child.get())) {
      loops.emplace_back(static_cast<unsigned>(std::strtoul(child->GetID().c_str(), nullptr, 10)),
                         control_loop->GetData());
    }
  }
  if (!std::is_sorted(loops.begin(), loops.end(), [](const auto& a, const auto& b) { return a.first < b.first; })) {
    std::sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return loops;
}

// Fills the array from the front without gaps: with nodes for loops 0 and 2, entries 0 and 1 are
// written with the numbers 0 and 2, and the result is 2. Entries from the returned count on are
// left untouched. Each loop's cache mutex is taken inside the device lock, so code holding a cache
// mutex must not ask for the device lock.
std::size_t Device::GetLoopQuickInfos(LoopQuickInfos& loops) {
  static_assert(std::tuple_size<LoopQuickInfos>::value == std::tuple_size<decltype(loops_by_number_)>::value,
                "one entry per possible loop");
  std::size_t count = 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (std::size_t number = 0; number < loops_by_number_.size(); ++number) {
    if (const ControlLoop* control_loop = loops_by_number_[number].get()) {
      LoopQuickInfo& loop = loops[count++];
      loop.loop = static_cast<unsigned>(number);
      control_loop->GetQuickInfo(loop.record, loop.stamp);
    }
  }
  return count;
}

// Writes the elements with commas between them but no brackets, which are left to the caller.
// Three loops give two commas, no loops leave the text unchanged.
std::size_t Device::AppendLoopElements(std::string& out) {
  std::size_t count = 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const ControlLoop::Ptr& control_loop : loops_by_number_) {
    if (control_loop) {
      if (count++ > 0) {
        out += ',';
      }
      control_loop->AppendListElement(out);
    }
  }
  return count;
}

uint32_t Device::GetAliveTimeout() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return alive_timeout_;
}

// Enters each new loop both as a child node and in the table by number; the two must stay in step,
// since web requests walk the nodes while quick infos use the table. Existing loops have to be
// cleared first. num_control_loops_ is left to the caller.
void Device::AddCloops(unsigned char count) {
  if (count < 1 || count > 4) {
    return;
  }
  for (unsigned char i = 0; i < count; ++i) {
    const ControlLoop::Ptr loop = ControlLoop::Create(std::to_string(i), GetID(), log_client_, {}, loop_observer_);
    cloops_->AddChild(loop);
    loops_by_number_[i] = loop;
  }
}

// Gives a restored device the loops and values the history last knew. If HandleAlive later reports
// the same number of loops, these nodes stay in place; a different number replaces them with empty
// ones.
void Device::SeedLastKnownLoops() {
  const ILoopHistory::Ptr history = loop_observer_ ? loop_observer_->History() : nullptr;
  if (!history) {
    return;
  }
  const std::vector<ILoopHistory::LastKnownLoop> known = history->LastKnown(GetID());
  unsigned count = 0;
  for (const ILoopHistory::LastKnownLoop& loop : known) {
    // The highest number decides, not how many are known: loops 0 and 2 give a count of 3, and
    // loop 1 gets a node without values.
    count = std::max(count, loop.loop + 1);
  }
  // This also keeps the table index in the loop below within range.
  if (count == 0 || count > loops_by_number_.size()) {
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  AddCloops(static_cast<unsigned char>(count));
  num_control_loops_ = static_cast<uint8_t>(count);
  for (const ILoopHistory::LastKnownLoop& loop : known) {
    QuendoQuickInfoMessage message(loop.record, Address(), static_cast<unsigned char>(loop.loop));
    message.SetDirection(QuendoFieldBusMessage::RESPONSE);
    message.SetTimestamp(loop.stamp);
    loops_by_number_[loop.loop]->Seed(message);
  }
}

// The empty loop id asks for the history of the whole device, where ControlLoop passes its own id.
// Without a history node the name is looked up among the ordinary children.
remoteitf::IResource::Ptr Device::GetChildByID(std::string id) {
  if (id == "history" && loop_observer_) {
    if (const ILoopHistory::Ptr history = loop_observer_->History()) {
      if (remoteitf::IResource::Ptr node = history->Node(GetID(), "")) {
        return node;
      }
    }
  }
  return remoteitf::Resource::GetChildByID(std::move(id));
}

// Drops the device's references from both places. A worker that still holds a loop keeps that
// object alive, but it gets no more updates.
void Device::ClearCloops() {
  cloops_->RemoveAllChilds();
  loops_by_number_.fill(nullptr);
}

// Common first step of resetting and clearing the error list. The second call needs the lock
// because HandleAlive feeds the alive flag to the same object under it.
void Device::AcknowledgeErrors() {
  error_walk_.Acknowledge();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  error_walk_.IgnoreStaleFlag();
}

// Entry point for every frame of this device. Exceptions end here in the log, so one bad frame
// does not throw into the bus code that called.
void Device::OnFieldBusMsgReceiveCB(const QuendoFieldBusMessage& message) {
  Events().DeviceFrame();
  try {
    if (message.IsAlive()) {
      HandleAlive(message);
    } else if (message.IsErrorListResponse()) {
      error_walk_.OnResponse(message, *error_list_);
    } else if (message.IsQuickInfoResponse()) {
      HandleQuickInfoResponse(message);
    } else if (log_.isDebugEnabled()) {
      // Not OSTREL_DEBUG: its stream on this function's stack costs every received
      // frame two more saved registers, 4 instructions a frame under callgrind.
      log_.debug("OnFieldBusMsgReceiveCB: Got unknown message type: " + message.PrintShort());
    }
  } catch (const std::exception& e) {
    log_.error("OnFieldBusMsgReceiveCB: Message: " + message.PrintShort() + ": " + e.what());
  } catch (...) {
    log_.error("OnFieldBusMsgReceiveCBUnknown exception caught while executing callback!");
  }
}

void Device::HandleAlive(const QuendoFieldBusMessage& message) {
  bool persist = false;
  bool back = false;
  {
    const ListChanges::Counted counted(ListChanges::kDevices);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    alive_ = true;
    // A NEW device stays NEW here; it is Save() that makes it CONNECTED.
    if (state_ == DISCONNECTED) {
      state_ = CONNECTED;
      back = true;
    }
    const QuendoAliveMessage alive(message);
    const unsigned char loops = alive.GetNumControlLoops();
    // A timeout sets the number to 0, so a device that returns with 3 loops differs from it and
    // gets fresh nodes, even if it had 3 before. If it reports 0, the old nodes stay.
    if (loops != num_control_loops_) {
      ClearCloops();
      AddCloops(loops);
      num_control_loops_ = loops;
    }
    vendor_id_ = alive.GetVendorID();
    device_type_ = alive.GetDeviceType();
    sw_version_major_ = alive.GetSoftwareVersionMajor();
    sw_version_minor_ = alive.GetSoftwareVersionMinor();
    temperature_ = alive.GetTemperature();
    error_walk_.OnAliveFlag(alive.HasError(), *error_list_);
    ++alive_counter_;
    // Saves the error list at every twelfth alive message. For a NEW device the counter just runs
    // on: after 20 messages and a Save(), message 21 triggers the write at once.
    if (alive_counter_ >= 12 && state_ != NEW) {
      persist = true;
      alive_counter_ = 0;
    }
    // Has to follow the line that sets alive_, because otherwise the timer would not be started
    // for a device that has just come back.
    ResetDeadlineInSeconds(0);
    OSTREL_DEBUG(log_, "OnFieldBusMsgReceiveCB: Device " << GetID() << ": " << StateToString(state_));
  }
  if (back) {
    Events().DeviceBack(GetID());
  }
  // Outside the device's lock: the write and its fsync take long on the board's SD
  // card, and the REST API and the metrics scrape read the device under that lock.
  if (persist) {
    error_list_->Persist();
  }
}

void Device::LogQuickInfoResponse(const QuendoFieldBusMessage& message) {
  log_.debug("OnFieldBusMsgReceiveCB: Got response: " + message.PrintShort());
}

void Device::HandleQuickInfoResponse(const QuendoFieldBusMessage& message) {
  // One check for both lines, not a macro each: a busy bus brings thousands a second.
  const bool debug = log_.isDebugEnabled();
  if (debug) {
    LogQuickInfoResponse(message);
  }
  // The frame must match the kind of request RequestQuickInfos sends; others are dropped without
  // an error.
  if (message.GetDirection() != QuendoFieldBusMessage::RESPONSE ||
      message.GetIDType() != QuendoFieldBusMessage::PROCESS_DATA_OBJECT ||
      message.GetIdentifier() != QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER) {
    return;
  }
  if (debug) {
    log_.debug("OnFieldBusMsgReceiveCB: Got quickinfo-response");
  }
  const QuendoQuickInfoMessage quick_info(message);
  const unsigned char loop = quick_info.GetControlLoop();
  // Without the device lock: the loop table and their number change only on this
  // thread (see the head of Device.h), and the state is atomic. The lock cost about 60
  // instructions a frame.
  // A stored record may claim more loops than a device can have nodes for.
  if (loop >= num_control_loops_ || loop >= loops_by_number_.size()) {
    return;
  }
  // The entry can be empty although the number passed the check: a reported count of 7 is stored
  // as it is, but AddCloops creates no nodes for it.
  if (ControlLoop* const control_loop = loops_by_number_[loop].get()) {
    // The flag tells the loop whether it may forward values to the log client. For a NEW or
    // DISCONNECTED device the loop still updates its cache and tells its observer.
    control_loop->UpdateQuickInfo(quick_info, state_.load(std::memory_order_relaxed) == CONNECTED);
  }
}

// Answers from one snapshot taken by GetInfo, with numbers written as strings: versions 2 and 5
// become "2.5", and a temperature of 23.0 becomes "23".
void Device::GetProperties(const Params& /*params*/, remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "GetProperties");
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  const Info info = GetInfo();
  remoteitf::JsonWriter out;
  out.Reserve(256);
  out.BeginObject();
  out.Member("name", name_);
  out.Member("device-id", std::to_string(info.device_id));
  out.Member("vendor-id", std::to_string(info.vendor_id));
  out.Member("device-type", std::to_string(info.device_type));
  out.Member("software-version",
             std::to_string(info.sw_version_major) + "." + std::to_string(info.sw_version_minor));
  out.Member("num-control-loops", std::to_string(info.num_control_loops));
  // The alive message carries an unsigned 16-bit value, so the truncation is in range.
  out.Member("temperature", std::to_string(static_cast<long>(std::trunc(info.temperature))));
  out.Member("err-state", std::to_string(info.err_state));
  out.EndObject();
  remoteitf::SetJsonResult(p_out, out.Release());
}

// Acknowledges the errors before resetting the stored state, and reports the event with the login
// user last, so a step that throws leaves no event behind.
void Device::ResetErrorList(const Params& params, remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "ResetErrorList");
  remoteitf::PrepareTreeResult(p_out);
  AcknowledgeErrors();
  error_list_->ResetErrorState();
  Events().ErrorStateReset(GetID(), remoteitf::LoginUserOf(params));
}

void Device::ClearErrorList(const Params& params, remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "ClearErrorList");
  remoteitf::PrepareTreeResult(p_out);
  AcknowledgeErrors();
  // A failure is raised after the errors have been acknowledged, so that part stays done while the
  // caller gets the error and no event is sent.
  if (!error_list_->Clear()) {
    OSTREL_THROW(remoteitf::ExecutionFailed, "Could not clear error list.");
  }
  Events().ErrorListCleared(GetID(), remoteitf::LoginUserOf(params));
}

void Device::SendFieldBusMessage(const Params& params, remoteitf::CallParameter* p_out) {
  raw_message_.Send(params, p_out);
}

}  // namespace domain
