/*
 * Drives a Device through a fake field bus and checks its state, its resource tree, its files and
 * the messages it sends. Incoming messages go through bus->Deliver and are handled on the event
 * loop's thread, so a test has to Sync before it looks at the result. Requests the device sends on
 * its own show up in bus->Sent(), exchanges that wait for an answer in bus->Exchanged(). Most
 * deadlines are triggered by calling the handler; two tests wait for the real timer. A device is
 * reachable through its parent list and its bus registration, and many tests check that both end
 * together.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "LogCapture.h"
#include "domain/devices/Device.h"
#include "persistency/PropertyStore.h"

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using domain::Device;
using domain::QuendoFieldBusMessage;
using devtest::Alive;
using devtest::AliveValues;
using devtest::ErrorResponse;
using devtest::ErrorResponseWithoutData;
using devtest::QuickInfo;
using remoteitf::CallParameter;
using remoteitf::IResource;

namespace {

// The output parameter is taken by value, so a caller can preset its type, and TreeOfResult turns
// the answer into a tree for the checks.
ptree Get(const IResource::Ptr& node, CallParameter out = {}) {
  node->Get({}, &out);
  return remoteitf::TreeOfResult(out);
}

// Follows one child per segment, so "ops/send_message" asks the node for "ops" and that child for
// "send_message". An empty path gives the node itself.
IResource::Ptr Walk(IResource::Ptr node, const std::string& path) {
  std::vector<std::string> segments;
  std::istringstream in(path);
  for (std::string segment; std::getline(in, segment, '/');) {
    node = node->GetChildByID(segment);
  }
  return node;
}

// Keeps the order in which the node returns its children, and the tests compare that order too.
std::vector<std::string> ChildIds(const IResource::Ptr& node) {
  std::vector<std::string> ids;
  for (const auto& child : node->GetChildResources()) {
    ids.push_back(child->GetID());
  }
  return ids;
}

// A list of pairs instead of a map, so that a comparison also covers the order of the keys and
// would show a duplicate.
std::vector<std::pair<std::string, std::string>> Flat(const ptree& tree) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& entry : tree) {
    pairs.emplace_back(entry.first, entry.second.data());
  }
  return pairs;
}

// Gives the operations their one request parameter. The data is converted to PTreePtr first,
// because boost::any returns it only under the exact stored type.
std::vector<CallParameter> RequestParams(const std::map<std::string, std::string>& keys) {
  auto tree = std::make_shared<ptree>();
  for (const auto& key : keys) {
    tree->put(key.first, key.second);
  }
  CallParameter param;
  param.type = CallParameter::REQUEST_PARAMETERS;
  param.data = IResource::PTreePtr(tree);
  return {param};
}

// The error requests the device sent, as message ids.
std::vector<unsigned> ErrorRequests(const std::vector<QuendoFieldBusMessage>& sent) {
  std::vector<unsigned> ids;
  for (const auto& m : sent) {
    // The check for loop 0 matters: resetting the error list sends a message of the same id type
    // on loop 1, and that one asks for no entry.
    if (m.GetIDType() == QuendoFieldBusMessage::ERROR && m.GetControlLoop() == 0) {
      ids.push_back(m.GetIdentifier());
    }
  }
  return ids;
}

// Gives each test its own event loop, bus, directories and parent list. Members are destroyed in
// reverse order, so the event loop, declared first, outlives the bus and the devices that use its
// io. The error lists go to dir; tmp is for files a test makes itself.
class DeviceTest : public ::testing::Test {
 protected:
  Device::Ptr Make(const std::string& id, Device::State state, uint8_t loops = 2, uint32_t timeout = 30,
                   float temperature = 21.0f) {
    // The fixed numbers reappear in the property checks: vendor 5, type 1 and software version
    // 2.13. If Create throws, nothing has been added to the parent.
    auto device = Device::Create(id, 5, 1, 2, 13, loops, temperature, [this] { ++saves; }, bus, loop.io, parent,
                                 timeout, log_client, dir.Str(), state);
    // The list is changed on the event loop's thread, where the deadline handling takes a device
    // out again.
    loop.Run([&] { parent->AddChild(device); });
    return device;
  }
  void Deliver(const QuendoFieldBusMessage& message) {
    // Waiting here means that the state, the files and the sent messages can be checked as soon as
    // the call returns.
    bus->Deliver(message);
    loop.Sync();
  }
  void Timeout(const Device::Ptr& device) {
    // A default error code means success, which is how a timer reports that it ran out. The
    // handler runs on the event loop's thread as it would for a real expiry, but without the wait.
    loop.Run([&] { device->OnDeadlineTimeout(boost::system::error_code()); });
  }
  bool Listed(const std::string& id) {
    // Reads the list on the event loop's thread, so that a removal cannot run in the middle of the
    // search.
    return loop.Run([&] {
      const auto ids = ChildIds(parent);
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
  }
  // An error list is stored in a file named after the device id, without an extension.
  std::string ErrlistFile(const std::string& id) { return (dir.Path() / id).string(); }

  devtest::EventLoop loop;
  std::shared_ptr<testsupport::FakeFieldBus> bus = std::make_shared<testsupport::FakeFieldBus>(loop.io);
  devtest::TempDir tmp;
  devtest::TempDir dir;
  std::shared_ptr<testsupport::FakeLogClient> log_client = std::make_shared<testsupport::FakeLogClient>();
  // Counts calls of the save callback given to Create; atomic because the callback could run on
  // the event loop's thread while a test reads the count.
  std::atomic<int> saves{0};
  remoteitf::Resource::Ptr parent = remoteitf::Resource::Create("devices");
};

}  // namespace

TEST_F(DeviceTest, ConstructionChecksItsArgumentsAndBuildsItsChildren) {
  // The id has to be a number. Both letters and an empty string fail in the conversion.
  EXPECT_THROW(Make("abc", Device::NEW), boost::bad_lexical_cast);
  EXPECT_THROW(Make("", Device::NEW), boost::bad_lexical_cast);
  try {
    // 5 seconds is the largest timeout refused; the device with id 0 below is accepted with 6.
    Make("5", Device::NEW, 2, 5);
    ADD_FAILURE() << "timeout 5 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Alive message timeout is too small! Timer will always time out!", e.what());
  }
  try {
    Device::Create("5", 0, 0, 0, 0, 0, 0.0f, {}, nullptr, loop.io, parent, 30, log_client, dir.Str(), Device::NEW);
    ADD_FAILURE() << "null bus accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("FieldBus pointer invalid or missing.", e.what());
  }
  // None of the refused devices may leave a registration, or the bus would go on calling for an
  // object that does not exist.
  EXPECT_EQ(0u, bus->RegistrationsFor(5));

  // Zero is a valid id, and so is a loop count of zero.
  auto zero = Make("0", Device::DISCONNECTED, 0, 6);
  EXPECT_EQ(0u, zero->GetDeviceID());
  auto device = Make("5", Device::NEW, 2);
  EXPECT_EQ(1u, bus->RegistrationsFor(5));
  EXPECT_EQ("Device-5", device->GetName());
  EXPECT_EQ((std::vector<std::string>{"cloops", "errlist", "ops", "props"}), ChildIds(device));
  EXPECT_EQ((std::vector<std::string>{"errlist_clear", "errlist_reset", "send_message"}),
            ChildIds(device->GetChildByID("ops")));
  EXPECT_EQ((std::vector<std::string>{"0", "1"}), ChildIds(device->GetChildByID("cloops")));
  EXPECT_EQ(4u, Get(device).size());
}

TEST_F(DeviceTest, FailedConstructionAfterRegisteringLeavesNoRegistration) {
  // The error list cannot create its directory below a regular file.
  const std::string blocker = (tmp.Path() / "file").string();
  // The temporary stream closes at the end of the statement, so the file is on disk before Create
  // runs into it.
  std::ofstream(blocker) << "x";
  EXPECT_THROW(Device::Create("9", 0, 0, 0, 0, 1, 0.0f, {}, bus, loop.io, parent, 30, log_client,
                              blocker + "/errlist", Device::NEW),
               fs::filesystem_error);
  // When a constructor throws, the destructor of that object does not run, so the registration
  // cannot be left for it to undo.
  EXPECT_EQ(0u, bus->RegistrationsFor(9));
  Deliver(Alive(9));  // nobody is left to receive it
}

TEST_F(DeviceTest, StateNames) {
  const std::vector<std::pair<Device::State, std::string>> cases = {
      {Device::NEW, "NEW"}, {Device::CONNECTED, "CONNECTED"}, {Device::DISCONNECTED, "DISCONNECTED"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, Device::StateToString(c.first));
    EXPECT_EQ(c.first, Device::StringToState(c.second));
  }
  // 7 is no enumerator. It gets a name for display, but the list below shows that StringToState
  // does not take "UNKNOWN" back.
  EXPECT_EQ("UNKNOWN", Device::StateToString(static_cast<Device::State>(7)));
  // The match is exact and depends on case, and an empty string is no state either.
  for (const std::string bad : {"new", "Connected", "", "UNKNOWN"}) {
    try {
      Device::StringToState(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("Unknown state", e.what()) << bad;
    }
  }
}

// One row per state and event of the connection state machine.
TEST_F(DeviceTest, StateTable) {
  enum class Event { ALIVE, DEADLINE, SAVE };
  struct Row {
    Device::State from;
    Event event;
    Device::State to;
    bool listed;
  };
  // A new device stays NEW through alive messages and becomes CONNECTED only by being saved; if it
  // misses its deadline first, it is dropped from the list. A known device stays listed and only
  // moves between CONNECTED and DISCONNECTED.
  const std::vector<Row> rows = {
      {Device::NEW, Event::ALIVE, Device::NEW, true},
      {Device::NEW, Event::DEADLINE, Device::NEW, false},
      {Device::NEW, Event::SAVE, Device::CONNECTED, true},
      {Device::CONNECTED, Event::ALIVE, Device::CONNECTED, true},
      {Device::CONNECTED, Event::DEADLINE, Device::DISCONNECTED, true},
      {Device::CONNECTED, Event::SAVE, Device::CONNECTED, true},
      {Device::DISCONNECTED, Event::ALIVE, Device::CONNECTED, true},
      {Device::DISCONNECTED, Event::DEADLINE, Device::DISCONNECTED, true},
      {Device::DISCONNECTED, Event::SAVE, Device::DISCONNECTED, true},
  };
  // Each row gets its own address, 10 to 18, because devices from earlier rows stay listed and
  // registered and would otherwise receive the later messages.
  unsigned address = 10;
  for (const auto& row : rows) {
    const std::string id = std::to_string(address);
    SCOPED_TRACE(id + " from " + Device::StateToString(row.from));
    auto device = Make(id, row.from);
    switch (row.event) {
      case Event::ALIVE:
        Deliver(Alive(address));
        break;
      case Event::DEADLINE:
        Timeout(device);
        break;
      case Event::SAVE:
        device->Save();
        break;
    }
    EXPECT_EQ(row.to, device->GetState());
    EXPECT_EQ(row.listed, Listed(id));
    // The local pointer still holds the device here, so a count of 0 shows that the deadline
    // handling itself ends the registration and does not leave it to the destructor.
    EXPECT_EQ(row.listed ? 1u : 0u, bus->RegistrationsFor(address));
    ++address;
  }
  EXPECT_EQ(0, saves.load());  // the device never saves by itself
}

TEST_F(DeviceTest, DeadlineConsequencesByState) {
  LogCapture log("Device-21");
  // Two devices in different states go through the same call. The log is captured for device 21
  // only, so the error checked below can only be from the disconnected one.
  auto connected = Make("20", Device::CONNECTED, 2);
  auto disconnected = Make("21", Device::DISCONNECTED, 2);
  Timeout(connected);
  Timeout(disconnected);
  // Connected: loops reported as 0 (the nodes stay), error list persisted.
  EXPECT_EQ(0, connected->GetInfo().num_control_loops);
  // The property node and GetInfo must agree on the count, although the loop nodes are still there
  // and keep their values readable.
  EXPECT_EQ("0", Get(connected->GetChildByID("props")).get<std::string>("num-control-loops"));
  EXPECT_EQ(2u, ChildIds(connected->GetChildByID("cloops")).size());
  EXPECT_TRUE(fs::exists(ErrlistFile("20")));
  // A disconnected device has no deadline to miss.
  EXPECT_TRUE(log.Has("ERROR", "OnDeadlineTimeout: Unknown state for Device 21"));

  // A saved device whose alive messages stopped is stored as disconnected.
  auto silent_new = Device::Create("22", 0, 0, 0, 0, 0, 0.0f, {}, bus, loop.io, nullptr, 30, log_client, dir.Str(),
                                   Device::NEW);
  // This device has no parent list, so the deadline cannot take it out of one, and the handler has
  // to cope with that.
  Timeout(silent_new);
  // Saving a NEW device normally makes it CONNECTED. After a missed deadline it has to become
  // DISCONNECTED, since no alive message would ever correct the state.
  silent_new->Save();
  EXPECT_EQ(Device::DISCONNECTED, silent_new->GetState());
}

TEST_F(DeviceTest, TimerErrorsAndCancellation) {
  LogCapture log("Device-23");
  auto device = Make("23", Device::CONNECTED);
  // operation_aborted is what asio passes to the handler of a cancelled wait, for example when the
  // timer is set anew. It must not count as a missed deadline.
  loop.Run([&] { device->OnDeadlineTimeout(boost::asio::error::operation_aborted); });
  // Any other error says nothing about the device, so it is logged and the state stays.
  loop.Run([&] { device->OnDeadlineTimeout(boost::asio::error::bad_descriptor); });
  EXPECT_EQ(Device::CONNECTED, device->GetState());
  EXPECT_TRUE(log.Has("ERROR", "OnDeadlineTimeout: Device status monitoring failed : " +
                                   boost::system::error_code(boost::asio::error::bad_descriptor).message()));
}

// The real alive timer with the shortest timeout the device accepts.
TEST_F(DeviceTest, SilentDevicesMissTheirDeadlineOnTheRealTimer) {
  auto fresh = Make("30", Device::NEW, 1, 6);
  auto known = Make("31", Device::CONNECTED, 2, 6);
  std::weak_ptr<Device> fresh_weak = fresh;
  fresh.reset();  // the list holds the only reference, as in the application
  // The deadlines fall due after about 6 seconds. The limit of 20 leaves room for a slow machine
  // and still ends the test if nothing happens.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((Listed("30") || known->GetState() != Device::DISCONNECTED) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  loop.Sync();
  EXPECT_FALSE(Listed("30"));
  // The local pointer was given up above, so once the device is off the list nothing may hold it,
  // not even a handler of its timer.
  EXPECT_TRUE(fresh_weak.expired());
  EXPECT_EQ(0u, bus->RegistrationsFor(30));
  // Both devices missed the same deadline, but the known one is kept and only marked.
  EXPECT_EQ(Device::DISCONNECTED, known->GetState());
  EXPECT_TRUE(Listed("31"));
}

// An alive message handled after the deadline has expired but before its handler
// has run: the stale expiry must not count.
TEST_F(DeviceTest, AliveMessageQueuedBehindAnExpiredDeadlineKeepsTheDevice) {
  // Taken before the device is made, so the 6.6 seconds below are counted from a point no later
  // than the timer's start.
  const auto created = std::chrono::steady_clock::now();
  auto device = Make("32", Device::NEW, 1, 6);
  std::promise<void> busy;
  // Keep the loop busy over the deadline; the alive message is queued meanwhile,
  // behind the loop's timer check.
  loop.io.post([&] {
    busy.set_value();
    std::this_thread::sleep_until(created + std::chrono::milliseconds(6600));
  });
  // The message may only be queued once the loop is really inside the sleeping handler, otherwise
  // it would be handled long before the deadline.
  busy.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bus->Deliver(Alive(32));
  // The second Sync covers work that was queued while the first was still waiting, such as the
  // handler of the expired timer.
  loop.Sync();
  loop.Sync();
  // Had the stale expiry counted, the device, being NEW, would have been dropped from the list and
  // from the bus.
  EXPECT_TRUE(Listed("32"));
  EXPECT_EQ(1u, bus->RegistrationsFor(32));
}

TEST_F(DeviceTest, AliveMessagesUpdateIdentityAndLoops) {
  auto device = Make("40", Device::NEW, 2);
  const auto cloops = device->GetChildByID("cloops");
  // Gives loop 1 a cached value, to see whether the alive message below leaves it alone.
  Deliver(QuickInfo(40, 1, 215));
  AliveValues v;
  v.major = 3;
  v.minor = 7;
  v.vendor = 9;
  v.type = 4;
  v.temperature = 300;
  Deliver(Alive(40, v));  // loop count unchanged: the cached values stay
  EXPECT_EQ("21.5", Get(cloops->GetChildByID("1")).get<std::string>("RTemp"));
  const ptree props = Get(device->GetChildByID("props"));
  EXPECT_EQ("9", props.get<std::string>("vendor-id"));
  EXPECT_EQ("4", props.get<std::string>("device-type"));
  EXPECT_EQ("3.7", props.get<std::string>("software-version"));
  EXPECT_EQ("300", props.get<std::string>("temperature"));

  // Each row changes the count from the one before: 2 to 3, then to 0, to 4 and to 1. Loops are
  // added and removed at the high end, so going from 4 to 1 leaves loop "0".
  const std::vector<std::pair<uint8_t, std::vector<std::string>>> changes = {
      {3, {"0", "1", "2"}}, {0, {}}, {4, {"0", "1", "2", "3"}}, {1, {"0"}}};
  for (const auto& change : changes) {
    v.loops = change.first;
    Deliver(Alive(40, v));
    EXPECT_EQ(change.second, ChildIds(cloops)) << int(change.first);
    // The reported count has to follow the nodes at each step.
    EXPECT_EQ(change.first, device->GetInfo().num_control_loops);
  }
  EXPECT_EQ("0.0", Get(cloops->GetChildByID("0")).get<std::string>("RTemp"));  // a new loop: no cache
}

TEST_F(DeviceTest, EveryTwelfthAliveOfAKnownDevicePersistsTheErrorList) {
  auto known = Make("41", Device::CONNECTED);
  auto fresh = Make("42", Device::NEW);
  // Eleven messages are one short of the write, so the next one alone must bring it about. The
  // messages of the new device run alongside to show that the counts are kept per device.
  for (int i = 1; i <= 11; ++i) {
    bus->Deliver(Alive(41));
    bus->Deliver(Alive(42));
  }
  loop.Sync();
  EXPECT_FALSE(fs::exists(ErrlistFile("41")));
  Deliver(Alive(41));
  EXPECT_TRUE(fs::exists(ErrlistFile("41")));
  // With the 11 from above that makes 41 messages, far more than 12, and a device that was never
  // saved still writes no file.
  for (int i = 0; i < 30; ++i) {
    bus->Deliver(Alive(42));
  }
  loop.Sync();
  EXPECT_FALSE(fs::exists(ErrlistFile("42")));

  // The counter starts again after a persist.
  fs::remove(ErrlistFile("41"));
  for (int i = 0; i < 11; ++i) {
    bus->Deliver(Alive(41));
  }
  // 11 messages after the last write are again too few. If the counter had kept running instead of
  // starting over, the file could be back by now.
  loop.Sync();
  EXPECT_FALSE(fs::exists(ErrlistFile("41")));
}

TEST_F(DeviceTest, ErrorListWalk) {
  auto device = Make("43", Device::CONNECTED);
  AliveValues with_error;
  // The error flag in an alive message makes the device ask for entry 0, the newest one.
  with_error.error = true;
  Deliver(Alive(43, with_error));
  EXPECT_EQ(std::vector<unsigned>{0}, ErrorRequests(bus->Sent()));

  // A new newest entry starts the walk; it goes on until an entry without data.
  bus->ClearSent();
  // Each stored entry makes the device ask for the next: the answer for 0 leads to a request for
  // 1, then 2, then 3. The answer without data for 3 ends the walk with three entries stored.
  Deliver(ErrorResponse(43, 0, 2, 1));
  Deliver(ErrorResponse(43, 1, 2, 2));
  Deliver(ErrorResponse(43, 2, 2, 3));
  Deliver(ErrorResponseWithoutData(43, 3));
  EXPECT_EQ((std::vector<unsigned>{1, 2, 3}), ErrorRequests(bus->Sent()));
  EXPECT_EQ(3u, device->GetErrorList()->Entries().size());
  EXPECT_EQ(1, device->GetInfo().err_state);

  // Id 0 again: known entry and same latest index -> nothing; changed index -> walk.
  bus->ClearSent();
  // The third argument is the latest index. It is still 2 here, so the device already knows what
  // follows and asks for nothing.
  Deliver(ErrorResponse(43, 0, 2, 1));
  Deliver(ErrorResponseWithoutData(43, 0));
  EXPECT_TRUE(ErrorRequests(bus->Sent()).empty());
  // Only the latest index differs from the entry above, 3 instead of 2, and that alone starts a
  // new walk at 1.
  Deliver(ErrorResponse(43, 0, 3, 1));
  EXPECT_EQ(std::vector<unsigned>{1}, ErrorRequests(bus->Sent()));

  // Never past the last entry of the device's memory.
  bus->ClearSent();
  // The entries are numbered 0 to 63. The answer for 62 still leads to a request for 63, but the
  // one for 63 must not lead to 64.
  Deliver(ErrorResponse(43, 62, 3, 62));
  Deliver(ErrorResponse(43, 63, 3, 63));
  EXPECT_EQ(std::vector<unsigned>{63}, ErrorRequests(bus->Sent()));

  // A date the calendar rejects is logged; the entry is not stored and the walk stops.
  LogCapture log("Device-43");
  bus->ClearSent();
  // The size is taken first, so that the entries stored above do not matter to the comparison.
  const auto before = device->GetErrorList()->Entries().size();
  Deliver(ErrorResponse(43, 5, 3, 99, 10, 13));
  EXPECT_TRUE(ErrorRequests(bus->Sent()).empty());
  EXPECT_EQ(before, device->GetErrorList()->Entries().size());
  EXPECT_EQ(1u, log.CountContaining("OnFieldBusMsgReceiveCB: Message: ID: "));
}

TEST_F(DeviceTest, QuickInfoResponsesReachOnlyExistingLoops) {
  auto connected = Make("44", Device::CONNECTED, 2);
  auto fresh = Make("45", Device::NEW, 2);
  const auto soon = boost::posix_time::microsec_clock::local_time() + boost::posix_time::hours(1);
  // All messages carry the same stamp, so a loop sends only the first quick info it accepts and
  // the interval holds back the next.
  auto response = [&](unsigned address, unsigned loop_id, int tenths, unsigned id_type = 4) {
    auto m = QuickInfo(address, loop_id, tenths, id_type);
    m.SetTimestamp(soon);
    return m;
  };
  Deliver(response(44, 2, 300));      // the device has loops 0 and 1
  Deliver(response(44, 1, 250, 5));   // not a process data object
  Deliver(response(44, 1, 235));
  Deliver(response(45, 0, 195));
  const auto cloops = connected->GetChildByID("cloops");
  EXPECT_EQ("23.5", Get(cloops->GetChildByID("1")).get<std::string>("RTemp"));
  EXPECT_EQ("0.0", Get(cloops->GetChildByID("0")).get<std::string>("RTemp"));
  // A NEW device fills its caches as well; only the forwarding depends on being connected.
  EXPECT_EQ("19.5", Get(Walk(fresh, "cloops/0")).get<std::string>("RTemp"));
  // Only the connected device's loop forwards its values.
  const auto names = log_client->NamesAndValues();
  // This also covers the message with id type 5. Had it been accepted, its 25.0 would have been
  // sent first and the interval would have held back the 23.5. The payload of QuickInfo supplies
  // 40 for HG_Out and 44 half degrees, 22.0, for SollTemp.
  EXPECT_EQ(names, (std::vector<std::string>{"44.1.RTemp=23.5", "44.1.HG_Out=40", "44.1.SollTemp=22.0"}));
}

TEST_F(DeviceTest, QuickInfoRequestsUnlessDisconnected) {
  auto fresh = Make("46", Device::NEW, 3);
  auto gone = Make("47", Device::DISCONNECTED, 2);
  fresh->RequestQuickInfos();
  gone->RequestQuickInfos();
  const auto sent = bus->Sent();
  // Three requests for the three loops of the new device, and none for the two loops of the
  // disconnected one.
  ASSERT_EQ(3u, sent.size());
  for (unsigned i = 0; i < sent.size(); ++i) {
    // The mask keeps the low 29 bits, so anything the raw identifier carries above them stays out
    // of the comparison. Request i goes to loop i and has no data.
    EXPECT_EQ(devtest::Ident(4, i, QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER, true, 46), sent[i].GetIdentifierRaw() & 0x1FFFFFFFu);
    EXPECT_TRUE(sent[i].GetData().empty());
  }
}

TEST_F(DeviceTest, DeadlineChanges) {
  LogCapture log("Device-48");
  auto device = Make("48", Device::NEW, 1, 30);
  // A refused timeout changes nothing: the device keeps its 30 seconds and logs why.
  device->ResetDeadlineInSeconds(5);
  EXPECT_EQ(30u, device->GetAliveTimeout());
  EXPECT_TRUE(log.Has("ERROR",
                      "ResetDeadlineInSeconds: New timeout not accepted. 5 seconds is too small and will always time out."));
  device->ResetDeadlineInSeconds(0);
  EXPECT_EQ(30u, device->GetAliveTimeout());
  // 6 is the smallest value accepted. The device is NEW and has a running deadline, so the timer
  // is started again at once and both steps are logged.
  device->ResetDeadlineInSeconds(6);
  EXPECT_EQ(6u, device->GetAliveTimeout());
  EXPECT_TRUE(log.Has("INFO", "ResetDeadlineInSeconds: New timeout set to 6 seconds."));
  EXPECT_TRUE(log.Has("DEBUG", "ResetDeadlineInSecondsResetting the deadline timer to 6 seconds from now."));

  // Without alive messages the timeout is only stored.
  auto silent = Make("49", Device::DISCONNECTED);
  LogCapture silent_log("Device-49");
  silent->ResetDeadlineInSeconds(7);
  // The new value is kept, but no timer is started, since a disconnected device has no deadline to
  // miss.
  EXPECT_EQ(7u, silent->GetAliveTimeout());
  EXPECT_EQ(0u, silent_log.CountContaining("Resetting the deadline timer"));
}

TEST_F(DeviceTest, PropertiesAndOutputChecks) {
  auto device = Make("50", Device::NEW, 2, 30, 23.9f);
  const auto props = device->GetChildByID("props");
  // Temperature 23.9 is shown as 23: the fraction is cut off, not rounded. The software version
  // joins the two numbers given to Create with a dot, 2 and 13.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"name", "Device-50"},
                                                               {"device-id", "50"},
                                                               {"vendor-id", "5"},
                                                               {"device-type", "1"},
                                                               {"software-version", "2.13"},
                                                               {"num-control-loops", "2"},
                                                               {"temperature", "23"},
                                                               {"err-state", "0"}}),
            Flat(Get(props)));

  CallParameter wrong;
  wrong.type = CallParameter::FILE_PATH;
  const std::vector<IResource::Ptr> operations = {props, Walk(device, "ops/send_message"),
                                                  Walk(device, "ops/errlist_reset"), Walk(device, "ops/errlist_clear")};
  for (const auto& node : operations) {
    SCOPED_TRACE(node->GetID());
    try {
      // The parameters would be valid for send_message, so the output type is the only reason left
      // to refuse the call.
      node->Get(RequestParams({{"id_type", "3"}, {"control_loop", "0"}, {"id", "1"}}), &wrong);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("p_out invalid data type", e.what());
    }
    try {
      // A null output is refused with a message of its own, even when no parameters are given.
      node->Get({}, nullptr);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("p_out == nullptr", e.what());
    }
    CallParameter out;
    try {
      node->Add({}, &out);
      ADD_FAILURE();
    } catch (const remoteitf::NotImplemented& e) {
      EXPECT_EQ("This method should not be called on this object!", e.What());
    }
  }
  CallParameter out;
  // Properties can only be read. The three operations, by contrast, are run through Set as well as
  // Get.
  EXPECT_THROW(props->Set({}, &out), remoteitf::NotImplemented);
}

TEST_F(DeviceTest, FirstAliveErrorFlagRestoresTheErrorStateAfterARestart) {
  // A device as the application loads it; its stored entries do not set the state.
  struct Case {
    const char* name;
    std::vector<bool> alive_flags;
    const char* operation_before;  // nullptr: none
    int err_state;
  } cases[] = {
      {"error flag in the first alive message", {true}, nullptr, 1},
      {"no error flag", {false}, nullptr, 0},
      {"flag only in a later alive message", {false, true}, nullptr, 0},
      {"reset before the first alive message", {true}, "ops/errlist_reset", 0},
      {"clear before the first alive message", {true}, "ops/errlist_clear", 0},
  };
  unsigned address = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A loaded device starts as DISCONNECTED, so the first alive message is the one that connects
    // it.
    auto device = Make(std::to_string(address), Device::DISCONNECTED);
    // An operation before the first message settles the error state. The flag that arrives
    // afterwards must not bring back what the user has just reset.
    if (c.operation_before != nullptr) {
      CallParameter out;
      Walk(device, c.operation_before)->Set({}, &out);
    }
    for (bool flag : c.alive_flags) {
      AliveValues values;
      values.error = flag;
      Deliver(Alive(address, values));
    }
    // Only the flag of the very first alive message counts. With {false, true} the first one
    // settles the state at 0, and the later flag does not change it.
    EXPECT_EQ(c.err_state, device->GetInfo().err_state);
    ++address;
  }
}

TEST_F(DeviceTest, ErrorListResetAndClear) {
  auto device = Make("51", Device::CONNECTED);
  // The answer with an entry sets the error state to 1 and puts one entry in the list; the timeout
  // then writes it to the file.
  Deliver(ErrorResponse(51, 0, 1, 4));
  Timeout(device);  // persists the list
  ASSERT_TRUE(fs::exists(ErrlistFile("51")));
  ASSERT_EQ(1, device->GetInfo().err_state);
  bus->ClearSent();

  // Both operations send this request to the device: id type 3 on loop 1 with id 0 and no data.
  const QuendoFieldBusMessage led_off = devtest::Msg(devtest::Ident(3, 1, 0, true, 51));
  CallParameter out;
  Walk(device, "ops/errlist_reset")->Set({}, &out);
  // A reset only takes back the error state; the entry stays in the list.
  EXPECT_EQ(0, device->GetInfo().err_state);
  EXPECT_EQ(1u, device->GetErrorList()->Entries().size());
  EXPECT_TRUE(boost::any_cast<IResource::PTreePtr>(out.data)->empty());

  // Run through Get this time, which has the same effect as Set. Clearing removes the entries and
  // the stored file.
  Walk(device, "ops/errlist_clear")->Get({}, &out);
  EXPECT_TRUE(device->GetErrorList()->Entries().empty());
  EXPECT_FALSE(fs::exists(ErrlistFile("51")));
  EXPECT_EQ((std::vector<QuendoFieldBusMessage>{led_off, led_off}), bus->Sent());

  // A list file that cannot be removed.
  fs::create_directories(fs::path(ErrlistFile("51")) / "busy");
  // A plain remove fails on a directory that is not empty, whatever rights the test runs with. The
  // client gets a failure instead of an empty result.
  try {
    Walk(device, "ops/errlist_clear")->Get({}, &out);
    ADD_FAILURE();
  } catch (const remoteitf::ExecutionFailed& e) {
    EXPECT_EQ("Could not clear error list.", e.What());
  }
}

TEST_F(DeviceTest, SaveRecordThroughThePropertyStore) {
  auto device = Make("52", Device::NEW);
  const std::string path = (tmp.Path() / "store.xml").string();
  {
    // The block ends the life of this store before the file is read back.
    auto store = persistency::PropertyStore::Create(path);
    store->Data().add_child("device", device->Save());
    ASSERT_TRUE(store->Write());
  }
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The record holds only the version, the id and the name. The loop count, the software version
  // and the temperature are left out, which is why the loaded device below starts with zeros.
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<device><version>1</version><id>52</id><name>Device-52</name></device>",
            content);

  // Read back with a stored name of its own.
  auto store = persistency::PropertyStore::Create(path);
  ptree record = store->Data().get_child("device");
  // The name differs from the default "Device-52", so the check can tell a name that was read from
  // one that was derived from the id.
  record.put("name", "Boiler <north>");
  auto loaded = Device::CreateFromPropertyTree(record, {}, bus, loop.io, parent, 30, log_client, dir.Str());
  EXPECT_EQ("52", loaded->GetID());
  // A loaded device has not been heard yet, so it is disconnected until its first alive message.
  EXPECT_EQ(Device::DISCONNECTED, loaded->GetState());
  const ptree props = Get(loaded->GetChildByID("props"));
  EXPECT_EQ("Boiler <north>", props.get<std::string>("name"));
  EXPECT_EQ("0", props.get<std::string>("num-control-loops"));
  EXPECT_EQ("0.0", props.get<std::string>("software-version"));
  // Saving again must keep the stored name, or it would be lost at the next start.
  EXPECT_EQ("Boiler <north>", loaded->Save().get<std::string>("name"));
}

TEST_F(DeviceTest, StoredRecordVersions) {
  auto record = [](const std::string& version, const std::string& loops) {
    ptree r;
    r.put("version", version);
    r.put("id", "60");
    r.put("name", "Device-60");
    if (!loops.empty()) {
      r.put("num-control-loops", loops);
    }
    return r;
  };
  // Version 1 ignores a loop count even if there is one, and version 2 uses it. The last two rows
  // fit a count held in 8 bits and limited to 4: 261 becomes 5 and is replaced by 0, 260 becomes 4
  // and is accepted.
  const std::vector<std::tuple<std::string, std::string, int>> accepted = {
      {"0", "", 0}, {"1", "3", 0}, {"2", "3", 3}, {"2", "261", 0}, {"2", "260", 4}};
  for (const auto& c : accepted) {
    auto device = Device::CreateFromPropertyTree(record(std::get<0>(c), std::get<1>(c)), {}, bus, loop.io,
                                                 nullptr, 30, log_client, dir.Str());
    EXPECT_EQ(std::get<2>(c), device->GetInfo().num_control_loops) << std::get<0>(c) << "/" << std::get<1>(c);
    EXPECT_EQ(static_cast<std::size_t>(std::get<2>(c)), ChildIds(device->GetChildByID("cloops")).size());
  }
  try {
    // A version above the known ones is refused instead of being read on a guess.
    Device::CreateFromPropertyTree(record("3", ""), {}, bus, loop.io, nullptr, 30, log_client, dir.Str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Incompatible version", e.what());
  }
  EXPECT_THROW(Device::CreateFromPropertyTree(ptree(), {}, bus, loop.io, nullptr, 30, log_client, dir.Str()),
               boost::property_tree::ptree_bad_path);
  // The accepted devices ended with their loop pass and the refused ones were never finished, so
  // no registration for the address may be left.
  EXPECT_EQ(0u, bus->RegistrationsFor(60));
}

TEST_F(DeviceTest, MessageConversions) {
  auto device = Make("5", Device::CONNECTED);
  struct Case {
    std::map<std::string, std::string> keys;
    bool ok;
  };
  const std::map<std::string, std::string> base = {{"id_type", "3"}, {"control_loop", "0"}, {"id", "2"}};
  // Lays the given keys over a valid request, so each row below names only what it changes.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto keys = base;
    for (const auto& e : extra) keys[e.first] = e.second;
    return keys;
  };
  // The limits are 0 to 7 for id_type, 0 to 3 for control_loop, 0 to 16382 for id and 8 payload
  // bytes. The length is compared in 8 bits, so 258 matches 2 bytes, while other numbers must not
  // wrap: 65538 would become 2 in 16 bits and is refused. -4294967289 would wrap to 7 in 32 bits.
  const std::vector<Case> cases = {
      {base, true},
      {with({{"payload", "0a0B"}, {"payload_length", "2"}}), true},
      {with({{"payload", "0A0B"}, {"payload_length", "258"}}), true},
      {with({{"payload", "0102030405060708"}, {"payload_length", "8"}}), true},
      {with({{"payload", "010203"}, {"payload_length", "2"}}), false},
      {with({{"payload", "010"}, {"payload_length", "2"}}), false},
      {with({{"payload", "zz"}, {"payload_length", "1"}}), false},
      {with({{"payload", "010203040506070809"}, {"payload_length", "9"}}), false},
      {with({{"payload", "01"}}), false},  // no length counts as 0
      {with({{"payload", "01"}, {"payload_length", "x"}}), false},
      {with({{"id", "16382"}}), true},
      {with({{"id", "16383"}}), false},
      {with({{"control_loop", "3"}}), true},
      {with({{"control_loop", "4"}}), false},
      {with({{"control_loop", "256"}}), false},
      {with({{"id_type", "7"}}), true},
      {with({{"id_type", "8"}}), false},
      {with({{"id_type", "4294967296"}}), false},
      // Digits only: a minus sign would wrap around into range.
      {with({{"id_type", "-4294967289"}}), false},
      {with({{"control_loop", "-0"}}), false},
      {with({{"id", "-1"}}), false},
      {with({{"id", "65538"}}), false},
      {with({{"id", " 7\t"}}), true},
  };
  for (const auto& c : cases) {
    ptree tree;
    for (const auto& k : c.keys) tree.put(k.first, k.second);
    QuendoFieldBusMessage message;
    bool ok = false;
    try {
      ok = device->PTreeToFieldBusMessage(tree, &message);
    } catch (const boost::property_tree::ptree_error&) {
      ok = false;
    }
    EXPECT_EQ(c.ok, ok) << tree.get("payload", "") << " " << tree.get<std::string>("id") << " "
                        << tree.get<std::string>("control_loop") << " " << tree.get<std::string>("id_type");
  }

  ptree tree;
  tree.put("id_type", "3");
  tree.put("control_loop", "1");
  tree.put("id", "16000");
  tree.put("payload", "a1ff");
  tree.put("payload_length", "2");
  QuendoFieldBusMessage message;
  ASSERT_TRUE(device->PTreeToFieldBusMessage(tree, &message));
  // The tree names neither a device nor a direction. The message gets the device's own address 5
  // and is always a request.
  EXPECT_EQ(devtest::Msg(devtest::Ident(3, 1, 16000, true, 5), {0xA1, 0xFF}), message);

  const auto response = devtest::Msg(devtest::Ident(4, 2, 300, false, 5), {0x0a, 0xbc, 0x00});
  auto copy = response;
  // In this direction the id type becomes text, and the payload is written in capitals with two
  // digits a byte, so 0x0a gives "0A" and keeps its zero.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"id_type", "process data object"},
                                                               {"control_loop", "2"},
                                                               {"id", "300"},
                                                               {"direction", "RESPONSE"},
                                                               {"device_id", "5"},
                                                               {"payload", "0ABC00"},
                                                               {"payload_length", "3"}}),
            Flat(device->FieldBusMessageToPTree(&copy)));
}

TEST_F(DeviceTest, SendMessageExchangesWithTheDevice) {
  auto device = Make("5", Device::CONNECTED, 2);
  const auto op = Walk(device, "ops/send_message");
  // Only error entry 2 is answered. An empty optional stands for a device that stays silent.
  bus->SetResponder([](const QuendoFieldBusMessage& request) -> std::optional<QuendoFieldBusMessage> {
    if (request.GetIDType() == QuendoFieldBusMessage::ERROR && request.GetIdentifier() == 2) {
      return ErrorResponse(5, 2, 4, 17);
    }
    return std::nullopt;
  });

  CallParameter out;
  // An empty payload with length 0 has to give a message without data, which the comparison with
  // Exchanged() below confirms.
  op->Set(RequestParams({{"id_type", "3"}, {"control_loop", "0"}, {"id", "2"}, {"payload", ""},
                         {"payload_length", "0"}}),
          &out);
  ASSERT_EQ(CallParameter::PROPERTY_TREE, out.type);
  const ptree result = *boost::any_cast<IResource::PTreePtr>(out.data);
  EXPECT_EQ("error", result.get<std::string>("id_type"));
  EXPECT_EQ("0", result.get<std::string>("control_loop"));
  EXPECT_EQ("2", result.get<std::string>("id"));
  EXPECT_EQ("RESPONSE", result.get<std::string>("direction"));
  EXPECT_EQ("5", result.get<std::string>("device_id"));
  // 16 hex digits are the 8 bytes that payload_length reports.
  EXPECT_EQ(16u, result.get<std::string>("payload").size());
  EXPECT_EQ("8", result.get<std::string>("payload_length"));
  ASSERT_EQ(1u, bus->Exchanged().size());
  EXPECT_EQ(devtest::Msg(devtest::Ident(3, 0, 2, true, 5)), bus->Exchanged()[0]);
  // The answer also went through the device: stored, and the walk goes on.
  loop.Sync();
  EXPECT_EQ(1u, device->GetErrorList()->Entries().size());
  // The device treats the answer for entry 2 like one it had asked for itself, stores it and asks
  // for entry 3.
  EXPECT_EQ(std::vector<unsigned>{3}, ErrorRequests(bus->Sent()));

  // No answer is a failure the client sees, not an empty result.
  CallParameter none;
  EXPECT_THROW(op->Get(RequestParams({{"id_type", "2"}, {"control_loop", "0"}, {"id", "9"}}), &none),
               remoteitf::NoAnswer);
}

TEST_F(DeviceTest, SendMessageWithoutAnAnswerTellsWhetherTheRequestWentOut) {
  using Outcome = domain::Exchange::Outcome;
  auto device = Make("5", Device::CONNECTED, 2);
  const auto op = Walk(device, "ops/send_message");
  struct Case {
    const char* name;
    Outcome outcome;
    bool busy;  // BusBusy, else NoAnswer
    const char* text;
  } cases[] = {
      {"the bus was busy: not sent", Outcome::BUSY, true, "The field bus is busy; try again later."},
      {"sent, no answer", Outcome::NO_ANSWER, false, "The device did not answer."},
      {"the bus stopped", Outcome::STOPPED, false, "The device did not answer."},
      {"the port refused it: not sent", Outcome::NOT_SENT, true, "The field bus is not available; try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Exchange ending;
    // The bus is told how the next exchange ends, so each outcome can be tested without waiting.
    // The retry time is set in every case, but only BusBusy passes it on.
    ending.outcome = c.outcome;
    ending.retry_after = std::chrono::seconds(5);
    bus->EndExchangesWith(ending);
    CallParameter out;
    try {
      op->Get(RequestParams({{"id_type", "4"}, {"control_loop", "0"}, {"id", "16"}}), &out);
      ADD_FAILURE() << "nothing thrown";
    } catch (const remoteitf::BusBusy& e) {
      // BusBusy means that the request did not go out and can be repeated after the given time.
      // NoAnswer promises no such thing, because the device may have received the request.
      EXPECT_TRUE(c.busy);
      EXPECT_EQ(e.What(), c.text);
      EXPECT_EQ(e.RetryAfter(), std::chrono::seconds(5));
    } catch (const remoteitf::NoAnswer& e) {
      EXPECT_FALSE(c.busy);
      EXPECT_EQ(e.What(), c.text);
    }
  }
  // All four requests got as far as the bus, also those it then reported as not sent.
  EXPECT_EQ(bus->Exchanged().size(), 4u);
}

// A device that never answers: each request waits on its worker for the whole
// exchange. Beyond 8 waiting for the bus, over all its devices, a request is busy at
// once and never reaches the bus; a freed place is taken again.
TEST_F(DeviceTest, SendMessageWaitsAtMostEightPerBus) {
  auto silent = Make("5", Device::CONNECTED, 2);
  auto other = Make("6", Device::CONNECTED, 2);
  std::mutex mutex;
  std::condition_variable changed;
  bool answer = false;
  bus->SetResponder([&](const QuendoFieldBusMessage&) -> std::optional<QuendoFieldBusMessage> {
    std::unique_lock<std::mutex> lock(mutex);
    // The wait gives up the mutex, so all eight workers can stand here together until answer is
    // set.
    changed.wait(lock, [&] { return answer; });
    return std::nullopt;
  });
  const auto ask = [](const Device::Ptr& device) {
    CallParameter out;
    Walk(device, "ops/send_message")->Get(RequestParams({{"id_type", "4"}, {"control_loop", "0"}, {"id", "16"}}), &out);
  };
  std::vector<std::thread> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.emplace_back([&] { EXPECT_THROW(ask(silent), remoteitf::NoAnswer); });
  }
  // The next requests may only be made when all eight places are taken; otherwise one of them
  // could still get a place and wait.
  while (bus->Exchanged().size() < 8) {
    std::this_thread::yield();
  }
  // The second device has no request waiting, and yet it is refused, because the places belong to
  // the bus and not to the device.
  for (const auto& device : {silent, other}) {
    try {
      ask(device);
      ADD_FAILURE() << "a ninth request waited";
    } catch (const remoteitf::BusBusy& e) {
      EXPECT_EQ(e.What(), "The field bus is busy; try again later.");
      EXPECT_EQ(e.RetryAfter(), std::chrono::seconds(5));
    }
  }
  // Still 8: the two refused requests were turned away before the bus saw them.
  EXPECT_EQ(bus->Exchanged().size(), 8u);
  {
    // The flag is set under the mutex the waiters check it with, so none of them can miss the
    // change between its check and its wait.
    std::lock_guard<std::mutex> lock(mutex);
    answer = true;
  }
  changed.notify_all();
  for (auto& thread : waiting) {
    thread.join();
  }
  // answer stays true, so this request does not block. Ending in NoAnswer and not in BusBusy shows
  // that the places were given back.
  EXPECT_THROW(ask(other), remoteitf::NoAnswer);
  EXPECT_EQ(bus->Exchanged().size(), 9u);
}

TEST_F(DeviceTest, SendMessageAnswersQuickInfoFromTheCache) {
  LogCapture log("Device-5");
  auto device = Make("5", Device::CONNECTED, 2);
  const auto op = Walk(device, "ops/send_message");
  // Type 4 with id 16368 is the quick info request that is answered from the cache; other ids of
  // this type, such as 16, go out on the bus.
  const std::map<std::string, std::string> quick_info = {{"id_type", "4"}, {"id", "16368"}};

  // Before any response the cache holds no message: an empty result.
  auto keys = quick_info;
  keys["control_loop"] = "1";
  CallParameter empty;
  op->Get(RequestParams(keys), &empty);
  EXPECT_TRUE(boost::any_cast<IResource::PTreePtr>(empty.data)->empty());

  Deliver(QuickInfo(5, 1, 215));
  CallParameter out;
  op->Get(RequestParams(keys), &out);
  const ptree result = *boost::any_cast<IResource::PTreePtr>(out.data);
  EXPECT_EQ("process data object", result.get<std::string>("id_type"));
  EXPECT_EQ("1", result.get<std::string>("control_loop"));
  EXPECT_EQ("16368", result.get<std::string>("id"));
  // These are the bytes as delivered: D7 08 is 215 with the exist flag, A8 is 40 with its flag in
  // bit 7, and 2C is 44 half degrees.
  EXPECT_EQ("D708000000A8002C", result.get<std::string>("payload"));

  // The loop id is within the allowed range, but the device has only loops 0 and 1. That gives an
  // empty result and a log entry, not an exception.
  keys["control_loop"] = "3";
  CallParameter missing;
  op->Get(RequestParams(keys), &missing);
  EXPECT_TRUE(boost::any_cast<IResource::PTreePtr>(missing.data)->empty());
  EXPECT_TRUE(log.Has("ERROR", "SendFieldBusMessage: Control-loop 3 not found"));
  EXPECT_TRUE(bus->Exchanged().empty());
}

TEST_F(DeviceTest, SendMessageRefusals) {
  auto device = Make("5", Device::CONNECTED);
  const auto op = Walk(device, "ops/send_message");
  CallParameter out;
  // No parameters at all, an id one above the limit, and three payload bytes for a stated length
  // of two: each ends in the same message.
  const std::vector<std::vector<CallParameter>> invalid = {
      {},
      RequestParams({{"id_type", "3"}, {"control_loop", "0"}, {"id", "16383"}}),
      RequestParams({{"id_type", "3"}, {"control_loop", "0"}, {"id", "1"}, {"payload", "010203"},
                     {"payload_length", "2"}}),
  };
  for (const auto& params : invalid) {
    try {
      op->Set(params, &out);
      ADD_FAILURE();
    } catch (const remoteitf::InvalidArgument& e) {
      EXPECT_EQ("One or more parameters invalid or missing", e.What());
    }
  }
  // A missing key is reported by the property tree's own exception, not by InvalidArgument.
  EXPECT_THROW(op->Set(RequestParams({{"id_type", "3"}, {"control_loop", "0"}}), &out),
               boost::property_tree::ptree_bad_path);
  // A number that is not plain digits is the client's mistake (400), not the box's.
  EXPECT_THROW(op->Set(RequestParams({{"id_type", "3"}, {"control_loop", "0"}, {"id", "abc"}}), &out),
               remoteitf::InvalidArgument);
  // Requests are checked before the exchange, so none of the refused ones may have reached the
  // bus.
  EXPECT_TRUE(bus->Exchanged().empty());
}

TEST_F(DeviceTest, DestroyedDeviceIsUnreachable) {
  std::weak_ptr<Device> weak;
  IResource::Ptr props;
  {
    auto device = Device::Create("70", 0, 0, 0, 0, 1, 0.0f, {}, bus, loop.io, parent, 6, log_client, dir.Str(),
                                 Device::NEW);
    weak = device;
    // Clients may hold a node for longer than the device lives. The node must not keep the device
    // alive, and it has to notice when the device is gone.
    props = device->GetChildByID("props");
    EXPECT_EQ(1, parent.use_count());  // the device does not own its parent
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(0u, bus->RegistrationsFor(70));
  Deliver(Alive(70));
  CallParameter out;
  // Reading the node that was kept gives NotFound, as if the device had been looked up and not
  // found.
  EXPECT_THROW(props->Get({}, &out), remoteitf::NotFound);
  // The cancelled alive timer's handler runs against no device.
  loop.Sync();
}

namespace {

// A history that knows loops 0 and 1 of device 61 and offers a node for each.
class KnownLoops : public domain::ILoopObserver, public domain::ILoopHistory {
 public:
  void OnQuickInfo(const std::string&, const std::string&, const domain::QuendoQuickInfoMessage&, bool) override {}
  // The object hands itself out through a weak pointer, because a shared one would keep it alive
  // for ever. Until self is set, the result is null.
  domain::ILoopHistory::Ptr History() const override { return self.lock(); }
  remoteitf::IResource::Ptr Node(const std::string& device_id, const std::string& loop_id) override {
    // Notes who was asked for; a device's own node comes with an empty loop id and is noted as
    // "61/".
    asked.push_back(device_id + "/" + loop_id);
    return remoteitf::Resource::Create("history");
  }
  std::vector<LastKnownLoop> LastKnown(const std::string& device_id) override {
    if (device_id != "61") {
      return {};
    }
    LastKnownLoop first;
    first.loop = 0;
    first.record.bytes = {0xD7, 0x08, 0, 0, 0, 0x80 | 40, 0, 44};  // RTemp 21.5, HG 40, SollTemp 22.0
    first.stamp = boost::posix_time::ptime(boost::gregorian::date(2027, 1, 3), boost::posix_time::hours(23));
    // The second loop is a copy with another number, so both show the same values and stamp.
    LastKnownLoop second = first;
    second.loop = 1;
    return {first, second};
  }
  std::weak_ptr<KnownLoops> self;
  std::vector<std::string> asked;
};

}  // namespace

TEST_F(DeviceTest, StoredDeviceShowsItsLastKnownLoopsAndItsHistoryNodes) {
  auto history = std::make_shared<KnownLoops>();
  history->self = history;
  ptree record;
  record.put("version", "1");
  record.put("id", "61");
  record.put("name", "Device-61");
  auto device = Device::CreateFromPropertyTree(record, {}, bus, loop.io, nullptr, 30, log_client, dir.Str(), history);
  // A version 1 record brings no loop count, so both loops and their values can only come from the
  // history.
  EXPECT_EQ(2, device->GetInfo().num_control_loops);
  EXPECT_EQ((std::vector<std::string>{"0", "1"}), ChildIds(device->GetChildByID("cloops")));
  const ptree values = Get(device->GetChildByID("cloops")->GetChildByID("1"));
  EXPECT_EQ("21.5", values.get<std::string>("RTemp"));
  EXPECT_EQ("2027-01-03 23:00:00.000000", values.get<std::string>("timestamp"));
  EXPECT_TRUE(log_client->Lines().empty());  // seeded values are not sent again

  // The history nodes are found by name but not listed: the device's answer stays.
  EXPECT_EQ("history", device->GetChildByID("history")->GetID());
  EXPECT_EQ("history", device->GetChildByID("cloops")->GetChildByID("0")->GetChildByID("history")->GetID());
  // One call for each lookup: the device's node without a loop id, and then the one of loop 0.
  EXPECT_EQ((std::vector<std::string>{"61/", "61/0"}), history->asked);
  EXPECT_EQ((std::vector<std::string>{"cloops", "errlist", "ops", "props"}), ChildIds(device));
  // The history is the only extra name a loop accepts; any other is still not found.
  EXPECT_THROW(device->GetChildByID("cloops")->GetChildByID("0")->GetChildByID("other"), remoteitf::NotFound);

  // Without a history the name is unknown, as before.
  device.reset();
  // The first device was released before this one with the same address is made, so only one of
  // them is registered at a time.
  auto plain = Device::CreateFromPropertyTree(record, {}, bus, loop.io, nullptr, 30, log_client, dir.Str());
  EXPECT_EQ(0, plain->GetInfo().num_control_loops);
  EXPECT_THROW(plain->GetChildByID("history"), remoteitf::NotFound);
}
