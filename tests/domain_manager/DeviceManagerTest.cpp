// The device manager with its device list, on an in-process bus and a real
// io_service run on the test thread.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "LogCapture.h"
#include "ReferenceJson.h"
#include "ManagerTestSupport.h"
#include "domain/devices/Device.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/DeviceManager.h"
#include "remoteitf/Exceptions.h"

namespace {

using boost::property_tree::ptree;
using domain::Device;
using domain::DeviceManager;
using mgrtest::Alive;
using remoteitf::CallParameter;
using remoteitf::IResource;

// Drives the device manager through its resource tree as a REST client would, while bus messages
// are fed in by hand. A test delivers a message, drains the io_service on its own thread and then
// reads the tree, so nothing runs in parallel and results are settled when they are checked. The
// fixture shares one bus, io_service, scratch directory and saver between the managers of a test,
// which lets a test release one manager and load the next from the file the first one wrote. The
// tests cover discovery, cached list answers, saving and loading, the timeout property, polling,
// expiry and release.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

enum class Op { GET, POST };

// One REST request in small: headers, query (and form) parameters, an empty result.
ptree Call(const IResource::Ptr& node, Op op, const ptree& query = ptree()) {
  // The node gets its own copy of the query, so a test can use one query for several calls.
  std::vector<CallParameter> params(2);
  params[0].type = CallParameter::HTTP_HEADERS;
  params[0].data = std::make_shared<ptree>();
  params[1].type = CallParameter::REQUEST_PARAMETERS;
  params[1].data = std::make_shared<ptree>(query);
  CallParameter out;
  if (op == Op::GET) {
    node->Get(params, &out);
  } else {
    node->Set(params, &out);
  }
  // A node may answer with a tree or with ready JSON text; TreeOfResult turns both into a tree, so
  // the tests need not know which one they got.
  EXPECT_TRUE(out.type == CallParameter::PROPERTY_TREE || out.type == CallParameter::JSON_TEXT);
  return remoteitf::TreeOfResult(out);
}

ptree Query(const std::string& key, const std::string& value) {
  ptree query;
  query.put(key, value);
  return query;
}

std::vector<std::string> Keys(const ptree& tree) {
  std::vector<std::string> keys;
  for (const auto& child : tree) {
    keys.push_back(child.first);
  }
  return keys;
}

std::string ToXml(const ptree& tree) {
  std::ostringstream out;
  // An indent of 0 writes no line breaks or blanks between the elements, so the text can be
  // compared as one string after the declaration line.
  boost::property_tree::write_xml(out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 0));
  return out.str();
}

ptree FromXml(const std::string& xml) {
  std::istringstream in(xml);
  ptree tree;
  boost::property_tree::read_xml(in, tree);
  return tree;
}

// Gives each test a fresh manager on an empty bus. A test that needs another manager resets this
// one first, because both would otherwise be registered on the same bus.
class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager = Create(); }
  void TearDown() override {
    // Releasing the manager cancels its timers, but their handlers still sit in the io_service
    // with an error code. Draining runs them while the other members are still there.
    manager.reset();
    mgrtest::Drain(io);
  }

  DeviceManager::Ptr Create() {
    auto created =
        DeviceManager::Create("devicemanager", saver.Trigger(), bus, io, log_client, dir.Path("errlist"));
    // The save trigger has to exist before the manager does, so the saver learns only afterwards
    // which manager it is to save.
    saver.Attach(created);
    return created;
  }
  DeviceManager::Ptr Load(const ptree& store) {
    // When loading throws, the saver is not attached and the exception reaches the test, which
    // BrokenStoresFailToLoadAndLeaveNothingOnTheBus relies on.
    auto loaded = DeviceManager::CreateFromPropertyTree(store, saver.Trigger(), bus, io, log_client,
                                                        dir.Path("errlist"));
    saver.Attach(loaded);
    return loaded;
  }

  // Walks down from the manager by one child id per path segment: "ops/save_devices" asks the
  // manager for "ops" and that node for "save_devices".
  IResource::Ptr Node(const std::string& path) {
    IResource::Ptr node = manager;
    std::istringstream segments(path);
    std::string segment;
    while (std::getline(segments, segment, '/')) {
      node = node->GetChildByID(segment);
    }
    return node;
  }
  // The cast gives null when the node is not a Device.
  Device::Ptr DeviceAt(const std::string& id) { return std::dynamic_pointer_cast<Device>(Node("devices/" + id)); }

  // The aggregated view, keyed by device id, and the ids in listed order.
  std::vector<ptree> View() {
    std::vector<ptree> elements;
    for (const auto& child : Call(Node("devices"), Op::GET)) {
      // A property tree holds the elements of a JSON array as children with empty keys.
      EXPECT_EQ(child.first, "");
      elements.push_back(child.second);
    }
    return elements;
  }
  std::vector<std::string> ListedIds() {
    std::vector<std::string> ids;
    for (const ptree& element : View()) {
      ids.push_back(element.get<std::string>("id"));
    }
    return ids;
  }
  // Returns "absent" for an unlisted id, so that a wait for removal can compare strings instead of
  // catching an exception.
  std::string StateOf(const std::string& id) {
    for (const ptree& element : View()) {
      if (element.get<std::string>("id") == id) {
        return element.get<std::string>("state");
      }
    }
    return "absent";
  }

  // Delivers one message and drains the io_service, so the effects are in the tree when this
  // returns. It serves for any bus message, quick-info answers included.
  void Discover(const domain::QuendoFieldBusMessage& alive) {
    bus->Deliver(alive);
    mgrtest::Drain(io);
  }
  void SaveThroughApi() { EXPECT_TRUE(Call(Node("ops/save_devices"), Op::GET).empty()); }

  std::string StorePath() { return dir.Path("ostrel_pstore.xml"); }

  // Destruction order matters: the manager first, the io_service last.
  boost::asio::io_service io;
  mgrtest::ScratchDir dir;
  std::shared_ptr<testsupport::FakeFieldBus> bus = std::make_shared<testsupport::FakeFieldBus>(io);
  std::shared_ptr<testsupport::FakeLogClient> log_client = std::make_shared<testsupport::FakeLogClient>();
  // Needs dir for its path, so it must be declared after dir.
  mgrtest::Saver saver{dir.Path("ostrel_pstore.xml")};
  DeviceManager::Ptr manager;
};

TEST_F(DeviceManagerTest, FreshManagerListsOnlyDeviceZero) {
  std::vector<std::string> children;
  for (const auto& child : Call(manager, Op::GET)) {
    children.push_back(child.second.get<std::string>("id"));
  }
  EXPECT_EQ(children, (std::vector<std::string>{"devices", "ops", "props"}));
  EXPECT_EQ(Call(Node("ops"), Op::GET).front().second.get<std::string>("id"), "save_devices");

  const auto view = View();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(Keys(view[0]), (std::vector<std::string>{"id", "state", "vendor-id", "device-type", "software-version",
                                                     "num-control-loops", "err-state"}));
  EXPECT_EQ(view[0].get<std::string>("id"), "0");
  EXPECT_EQ(view[0].get<std::string>("state"), "DISCONNECTED");
  EXPECT_EQ(view[0].get<std::string>("software-version"), "0.0");
  EXPECT_EQ(view[0].get<std::string>("num-control-loops"), "0");

  EXPECT_EQ(ToXml(manager->Save()),
            std::string(kDeclaration) +
                "<id>devicemanager</id><version>1</version>"
                "<device_connection_timeout_in_seconds>30</device_connection_timeout_in_seconds><devices/>");
  // One registration listens to all addresses, which is how unknown devices are noticed; the other
  // belongs to device 0.
  EXPECT_EQ(bus->AllRegistrations(), 1u);
  EXPECT_EQ(bus->RegistrationsFor(0), 1u);
}

TEST_F(DeviceManagerTest, NullBusIsRefused) {
  // Caught by hand because EXPECT_THROW would check the type but not the text.
  try {
    DeviceManager::Create("devicemanager", saver.Trigger(), nullptr, io, log_client, dir.Path("errlist"));
    FAIL() << "created without a bus";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "FieldBus pointer invalid or missing.");
  }
}

TEST_F(DeviceManagerTest, AliveMessagesDiscoverDevices) {
  LogCapture device_log("Device-5");
  LogCapture manager_log("DeviceManager");

  Discover(Alive(5, 2, 5, 1, 235));
  // A message from an unknown address that does not report the device alive must not create one,
  // so 7 is missing from the list below.
  Discover(mgrtest::NotAlive(7));
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"0", "5"}));
  EXPECT_TRUE(manager_log.Has("INFO", "Adding new device with id: 5"));
  // The new device took the discovering message as its own first alive message.
  EXPECT_TRUE(device_log.Has("DEBUG", "OnFieldBusMsgReceiveCB: Device 5: NEW"));

  // Index 0 is device 0, so the first discovered device stands at index 1.
  const ptree five = View()[1];
  EXPECT_EQ(five.get<std::string>("state"), "NEW");
  EXPECT_EQ(five.get<std::string>("vendor-id"), "5");
  EXPECT_EQ(five.get<std::string>("device-type"), "1");
  EXPECT_EQ(five.get<std::string>("software-version"), "2.13");
  EXPECT_EQ(five.get<std::string>("num-control-loops"), "2");
  EXPECT_EQ(five.get<std::string>("temperature"), "235");
  EXPECT_EQ(five.get<std::string>("err-state"), "0");

  // Known addresses and the box's own address add nothing; the list is in byte-wise
  // id order; only vendor 5 type 1 reports a temperature.
  Discover(Alive(5, 2, 5, 1, 236));
  Discover(Alive(127, 0));
  Discover(Alive(10, 1, 3, 2, 400));
  Discover(Alive(2, 0));
  // Ids are compared as strings: "10" comes before "2" because '1' is less than '2'. Address 127
  // is the box's own and stays out.
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"0", "10", "2", "5"}));
  EXPECT_EQ(bus->RegistrationsFor(5), 1u);
  // After the sorting, index 1 is device 10 with vendor 3 and type 2, no longer device 5. Its
  // alive message carried 400, yet no temperature is listed.
  EXPECT_EQ(View()[1].count("temperature"), 0u);
  EXPECT_EQ(StateOf("5"), "NEW");
}

TEST_F(DeviceManagerTest, DeviceListCarriesEveryLoopOnlyWhenAsked) {
  Discover(Alive(5, 2));
  Discover(Alive(6, 0));
  auto answer = mgrtest::QuickInfoResponse(5, 1, 0x2A);
  // A fixed timestamp makes the expected text exact: 3600 seconds after midnight is printed as
  // 01:00:00.000000 below.
  answer.SetTimestamp(
      boost::posix_time::ptime(boost::gregorian::date(2026, 3, 14), boost::posix_time::seconds(3600)));
  Discover(answer);

  const auto plain = View();
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1].count("cloops"), 0u);

  const ptree with = Call(Node("devices"), Op::GET, Query("cloops", "1"));
  std::vector<ptree> elements;
  for (const auto& child : with) {
    elements.push_back(child.second);
  }
  ASSERT_EQ(elements.size(), 3u);
  // The loops come in loop order after the fields of the plain view.
  std::vector<std::string> expected_keys = Keys(plain[1]);
  expected_keys.insert(expected_keys.end(), {"err-count", "cloops"});
  EXPECT_EQ(Keys(elements[1]), expected_keys);
  std::vector<std::vector<std::string>> loops;
  for (const auto& loop : elements[1].get_child("cloops")) {
    EXPECT_EQ(loop.first, "");
    loops.push_back({loop.second.get<std::string>("id"), loop.second.get<std::string>("payload"),
                     loop.second.get<std::string>("timestamp")});
  }
  // Loop 0 has not answered: its cache is the all-zero default without a time.
  EXPECT_EQ(loops, (std::vector<std::vector<std::string>>{{"0", "0000000000000000", "not-a-date-time"},
                                                          {"1", "2A08000085000028", "2026-03-14 01:00:00.000000"}}));
  // Device 6 reported no loops; it still gets a "cloops" entry, but an empty one.
  EXPECT_TRUE(elements[2].get_child("cloops").empty());
  EXPECT_EQ(elements[1].get<std::string>("err-count"), "0");

  // Byte for byte what rendering the same tree wrote, with and without the loops
  // (a device without loops has an empty "cloops").
  for (const bool with_loops : {false, true}) {
    SCOPED_TRACE(with_loops ? "with loops" : "plain");
    std::vector<CallParameter> params(1);
    params[0].type = CallParameter::REQUEST_PARAMETERS;
    params[0].data = std::make_shared<ptree>(with_loops ? Query("cloops", "1") : ptree());
    CallParameter out;
    Node("devices")->Get(params, &out);
    ASSERT_EQ(out.type, CallParameter::JSON_TEXT);
    // The cast to a reference avoids a copy and throws if the node labelled something other than a
    // string as JSON text.
    const std::string& text = boost::any_cast<const std::string&>(out.data);
    EXPECT_EQ(text, testsupport::ReferenceJson(remoteitf::TreeOfResult(out)));
    // The JSON writer of the property tree renders an empty node as "", not as []. Devices 0 and 6
    // have no loops, so this text must occur when the loops were asked for, and must not occur in
    // the plain answer.
    EXPECT_EQ(text.find("\"cloops\":\"\"") != std::string::npos, with_loops);
  }
}

TEST_F(DeviceManagerTest, QuickInfosReachTheLoopsOfTheLatestAlive) {
  // The payload of loop id in the device's loop list, "absent" without such a loop.
  auto payload_of = [this](const std::string& id) {
    const ptree with = Call(Node("devices"), Op::GET, Query("cloops", "1"));
    for (const auto& element : with) {
      if (element.second.get<std::string>("id") != "5") {
        continue;
      }
      for (const auto& loop : element.second.get_child("cloops")) {
        if (loop.second.get<std::string>("id") == id) {
          return loop.second.get<std::string>("payload");
        }
      }
    }
    return std::string("absent");
  };
  const std::string unanswered = "0000000000000000";

  Discover(Alive(5, 2));
  // Loop 2 exists only since this second message. The answer for it must find the current loop
  // nodes, not those made for the first count of two.
  Discover(Alive(5, 3));
  Discover(mgrtest::QuickInfoResponse(5, 2, 0x2A));
  const std::string answered = payload_of("2");
  // Both checks are needed: "absent" also differs from the unanswered payload, so the first one
  // alone would pass with the loop missing.
  EXPECT_NE(answered, unanswered);
  EXPECT_NE(answered, "absent");

  // Fewer loops: the answer for a loop that is gone reaches nothing.
  Discover(Alive(5, 1));
  Discover(mgrtest::QuickInfoResponse(5, 2, 0x2A));
  EXPECT_EQ(payload_of("2"), "absent");
  // The late answer for loop 2 must not land in the remaining loop 0 either.
  EXPECT_EQ(payload_of("0"), unanswered);

  // New loop nodes start unanswered and take the answers from then on.
  Discover(Alive(5, 3));
  EXPECT_EQ(payload_of("2"), unanswered);
  Discover(mgrtest::QuickInfoResponse(5, 2, 0x2A));
  EXPECT_EQ(payload_of("2"), answered);
}

// The list keeps its last answer while nothing it shows changed: every kind of
// change must show in the very next answer, with and without the loops.
TEST_F(DeviceManagerTest, DeviceListAnswersFollowEveryChange) {
  namespace bpt = boost::posix_time;
  // The element of device id in the answer with the loops ("" when not listed).
  auto element = [this](const std::string& id, const std::string& path) {
    for (const auto& child : Call(Node("devices"), Op::GET, Query("cloops", "1"))) {
      // The default also covers a path that the listed element does not have, so "" can mean a
      // missing device or a missing field.
      if (child.second.get<std::string>("id") == id) return child.second.get<std::string>(path, "");
    }
    return std::string();
  };
  auto loops_of = [this](const std::string& id) {
    for (const auto& child : Call(Node("devices"), Op::GET, Query("cloops", "1"))) {
      if (child.second.get<std::string>("id") == id) return child.second.get_child("cloops").size();
    }
    return std::size_t{0};
  };
  const bpt::ptime noon(boost::gregorian::date(2026, 3, 14), bpt::hours(12));
  auto quick_info = [&](uint8_t value, bpt::ptime stamp) {
    auto answer = mgrtest::QuickInfoResponse(5, 1, value);
    answer.SetTimestamp(stamp);
    Discover(answer);
  };
  // Reads the loop at position 1, the one quick_info writes to. Device 5 must have at least two
  // loops when this is called, since the iterator is advanced without a check.
  auto second_loop = [&](const std::string& what) {
    for (const auto& child : Call(Node("devices"), Op::GET, Query("cloops", "1"))) {
      if (child.second.get<std::string>("id") != "5") continue;
      auto loop = child.second.get_child("cloops").begin();
      return (++loop)->second.get<std::string>(what);
    }
    return std::string();
  };
  Discover(Alive(5, 2, 5, 1, 200));
  quick_info(0x2A, noon);
  // Holds the temperature text from before the change, so that the check can ask for a difference
  // without fixing how the device smooths or rounds the value.
  std::string cooler;

  // The change is run first and shown is asked right after it, with nothing in between that could
  // refresh a kept answer.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<bool()> shown;
  };
  // The cases run in this order on one manager and build on each other. "The same values later"
  // repeats payload 2B so that the timestamp alone differs, and "the error state reset" needs the
  // error stored by the case before it.
  const Case cases[] = {
      {"a loop's new values", [&] { quick_info(0x2B, noon); },
       [&] { return second_loop("payload") == "2B08000085000028"; }},
      {"the same values later", [&] { quick_info(0x2B, noon + bpt::seconds(5)); },
       [&] { return second_loop("timestamp") == "2026-03-14 12:00:05.000000"; }},
      {"a warmer device",
       [&] {
         cooler = element("5", "temperature");
         Discover(Alive(5, 2, 5, 1, 300));
       },
       [&] {
         return element("5", "temperature") != cooler && View()[1].get<std::string>("temperature") != cooler;
       }},
      {"a stored error",
       [&] { DeviceAt("5")->GetErrorList()->StoreNewError({noon, 1, 2}); },
       [&] { return element("5", "err-count") == "1" && element("5", "err-state") == "1"; }},
      {"the error state reset", [&] { DeviceAt("5")->GetErrorList()->ResetErrorState(); },
       [&] { return element("5", "err-state") == "0" && View()[1].get<std::string>("err-state") == "0"; }},
      {"saved", [&] { SaveThroughApi(); },
       [&] { return element("5", "state") == "CONNECTED" && StateOf("5") == "CONNECTED"; }},
      {"more loops", [&] { Discover(Alive(5, 3, 5, 1, 300)); },
       [&] { return loops_of("5") == 3 && View()[1].get<std::string>("num-control-loops") == "3"; }},
      {"loops made anew, as many as before",
       [&] {
         // A value in loop 1 tells old nodes from new ones. The count then goes from 3 to 1 and
         // back to 3 without a request in between, so a kept answer judged by the number of loops
         // alone would still show 2C instead of zeros.
         quick_info(0x2C, noon);
         EXPECT_EQ(second_loop("payload"), "2C08000085000028");  // and kept
         Discover(Alive(5, 1, 5, 1, 300));
         Discover(Alive(5, 3, 5, 1, 300));
       },
       [&] { return loops_of("5") == 3 && second_loop("payload") == "0000000000000000"; }},
      {"another device, without loops", [&] { Discover(Alive(9, 0)); },
       [&] { return ListedIds() == std::vector<std::string>{"0", "5", "9"} && element("9", "id") == "9"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    View();  // both kinds of answer rendered and kept before the change
    // Asking for an element fetches the answer with loops, while View() fetches the plain one.
    element("5", "id");
    c.change();
    EXPECT_TRUE(c.shown());
  }
}

TEST_F(DeviceManagerTest, SaveMakesDevicesKnownAndSurvivesARestart) {
  SaveThroughApi();
  // The file has a <devicemanager> root around what Save() returns; in
  // FreshManagerListsOnlyDeviceZero the same content appears without that root.
  EXPECT_EQ(mgrtest::ReadFile(StorePath()),
            std::string(kDeclaration) +
                "<devicemanager><id>devicemanager</id><version>1</version>"
                "<device_connection_timeout_in_seconds>30</device_connection_timeout_in_seconds><devices/>"
                "</devicemanager>");

  Discover(Alive(9, 0));
  Discover(Alive(10, 2));
  EXPECT_EQ(StateOf("10"), "NEW");
  SaveThroughApi();
  EXPECT_EQ(saver.Saves(), 2);
  EXPECT_EQ(StateOf("9"), "CONNECTED");
  EXPECT_EQ(StateOf("10"), "CONNECTED");
  // The devices are stored in the order of the list, 10 before 9. Device 0 is left out, and so are
  // states and loop counts, which is why they start from nothing after loading.
  const std::string saved = std::string(kDeclaration) +
                            "<devicemanager><id>devicemanager</id><version>1</version>"
                            "<device_connection_timeout_in_seconds>30</device_connection_timeout_in_seconds>"
                            "<devices><device><version>1</version><id>10</id><name>Device-10</name></device>"
                            "<device><version>1</version><id>9</id><name>Device-9</name></device></devices>"
                            "</devicemanager>";
  EXPECT_EQ(mgrtest::ReadFile(StorePath()), saved);

  // A restart: the old manager goes with all its registrations, a new one is loaded
  // from the file.
  manager.reset();
  mgrtest::Drain(io);
  EXPECT_EQ(bus->AllRegistrations(), 0u);
  EXPECT_EQ(bus->DeviceRegistrations(), 0u);
  manager = Load(persistency::PropertyStore::Create(StorePath())->Data());

  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"0", "10", "9"}));
  // Loaded devices are known but not yet heard, so they are DISCONNECTED and have no loops until
  // an alive message tells the count.
  for (const ptree& element : View()) {
    EXPECT_EQ(element.get<std::string>("state"), "DISCONNECTED");
    EXPECT_EQ(element.get<std::string>("num-control-loops"), "0");
  }
  EXPECT_EQ(bus->AllRegistrations(), 1u);
  EXPECT_EQ(bus->RegistrationsFor(10), 1u);

  // The first alive message of a known device connects it; the store reads the same.
  Discover(Alive(10, 2));
  // A stored device goes straight to CONNECTED; NEW is for addresses that have not been saved, as
  // with device 10 before the first save.
  EXPECT_EQ(StateOf("10"), "CONNECTED");
  EXPECT_EQ(ListedIds().size(), 3u);
  SaveThroughApi();
  EXPECT_EQ(mgrtest::ReadFile(StorePath()), saved);
}

TEST_F(DeviceManagerTest, PropertiesAreReadAndSet) {
  const std::string key = "device_connection_timeout_in_seconds";
  Discover(Alive(5, 1));
  EXPECT_EQ(Call(Node("props"), Op::GET), Query(key, "30"));
  EXPECT_EQ(Call(Node("props"), Op::GET, ptree()), Query(key, "30"));

  struct Case {
    Op op;
    ptree query;
    bool accepted;
  };
  // The limit lies between 5, which is refused, and 6, which is accepted. 4294967296 is 2^32 and
  // would become 0 if cut to 32 bits; 2147483648 is 2^31, one more than a signed 32-bit integer
  // holds; -45 would turn into a huge number if read as unsigned.
  const Case cases[] = {
      {Op::GET, Query(key, "45"), true},  // a GET with a query sets
      {Op::POST, Query(key, "6"), true},
      {Op::POST, Query(key, " 120 "), true},
      {Op::GET, Query("other", "1"), false},
      {Op::POST, ptree(), false},
      {Op::POST, Query(key, "abc"), false},
      // Values the devices would refuse, and ones that only look like numbers.
      {Op::POST, Query(key, "5"), false},
      {Op::POST, Query(key, "0"), false},
      {Op::POST, Query(key, "-45"), false},
      {Op::POST, Query(key, "4294967296"), false},
      {Op::POST, Query(key, "2147483648"), false},
  };
  for (const Case& c : cases) {
    // An empty query has no front element to name, hence the check before front() is used.
    SCOPED_TRACE(Keys(c.query).empty() ? "(none)" : c.query.front().second.data());
    const uint32_t before = manager->GetDeviceTimeout();
    const int saves_before = saver.Saves();
    if (c.accepted) {
      // stoul skips leading blanks and stops at the first character that is not a digit, so " 120
      // " gives 120.
      const uint32_t expected = std::stoul(c.query.front().second.data());
      EXPECT_EQ(Call(Node("props"), c.op, c.query), Query("status", "Setting properties was successful!"));
      EXPECT_EQ(manager->GetDeviceTimeout(), expected);
      // One accepted change causes exactly one save, and a refused one causes none.
      EXPECT_EQ(saver.Saves(), saves_before + 1);
      EXPECT_NE(mgrtest::ReadFile(StorePath()).find("<" + key + ">" + std::to_string(expected) + "</"),
                std::string::npos);
      // The new value must reach the devices that already exist, here 0 and 5, not just those
      // discovered later.
      for (const auto& device : manager->GetDeviceList()->GetDevices()) {
        EXPECT_EQ(device->GetAliveTimeout(), expected) << device->GetID();
      }
      EXPECT_EQ(Call(Node("props"), Op::GET), Query(key, std::to_string(expected)));
    } else {
      try {
        Call(Node("props"), c.op, c.query);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "one or more parameters missing or have invalid format!");
      }
      // A refused value leaves the timeout of the case before it in force; nothing falls back to
      // 30.
      EXPECT_EQ(manager->GetDeviceTimeout(), before);
      EXPECT_EQ(saver.Saves(), saves_before);
    }
  }
  EXPECT_THROW(Call(Node("ops/save_devices"), Op::POST), remoteitf::NotImplemented);
}

// A save that cannot be written (a full disk) is the box's failure, not the
// client's: it passes on as it is, and a timeout set with it is taken back.
TEST_F(DeviceManagerTest, FailedSaveFailsTheRequestAndKeepsTheTimeout) {
  const std::string key = "device_connection_timeout_in_seconds";
  // The fixture's manager saves through the saver, so it is replaced by one whose trigger can be
  // made to fail. The old one leaves the bus first.
  manager.reset();
  mgrtest::Drain(io);
  bool disk_full = true;
  manager = DeviceManager::Create(
      "devicemanager",
      [&disk_full] {
        if (disk_full) throw std::runtime_error("Failed to write the property store");
      },
      bus, io, log_client, dir.Path("errlist"));

  // The prefix tells the two kinds of failure apart: invalid_argument is what a bad request
  // raises, while the failed write must arrive as the runtime_error that the trigger threw.
  const auto message = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string("invalid argument: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("succeeded");
  };
  EXPECT_EQ(message([&] { Call(Node("ops/save_devices"), Op::GET); }), "Failed to write the property store");
  // A GET with a query also sets the timeout, so both ways have to take it back.
  for (const Op op : {Op::POST, Op::GET}) {
    EXPECT_EQ(message([&] { Call(Node("props"), op, Query(key, "45")); }), "Failed to write the property store");
    // The manager and its device must agree again: 45 left in either of them would outlive a
    // request that was reported as failed.
    EXPECT_EQ(manager->GetDeviceTimeout(), 30u);
    EXPECT_EQ(DeviceAt("0")->GetAliveTimeout(), 30u);
  }

  // The same manager must accept the same value once writing works, so the failures left nothing
  // blocked.
  disk_full = false;
  EXPECT_EQ(Call(Node("props"), Op::POST, Query(key, "45")), Query("status", "Setting properties was successful!"));
  EXPECT_EQ(manager->GetDeviceTimeout(), 45u);
}

TEST_F(DeviceManagerTest, LoadingKeepsTheStoredTimeout) {
  Discover(Alive(5, 1));
  // Setting the property already writes the file, device 5 included, so no separate save is needed
  // before the restart.
  Call(Node("props"), Op::POST, Query("device_connection_timeout_in_seconds", "45"));
  manager.reset();
  mgrtest::Drain(io);

  manager = Load(persistency::PropertyStore::Create(StorePath())->Data());
  EXPECT_EQ(manager->GetDeviceTimeout(), 45u);
  EXPECT_EQ(DeviceAt("5")->GetAliveTimeout(), 45u);
  // The loaded timeout must also be handed to devices that were not in the store.
  Discover(Alive(6, 1));
  EXPECT_EQ(DeviceAt("6")->GetAliveTimeout(), 45u);
}

TEST_F(DeviceManagerTest, StoredTimeoutThatDevicesRefuseLeavesTheDefault) {
  LogCapture log("DeviceManager");
  manager.reset();
  // A stored 3 is below what devices accept. Loading goes on with a warning instead of failing, so
  // one bad number does not cost the whole store.
  manager = Load(FromXml(
      "<devicemanager><id>devicemanager</id><version>1</version>"
      "<device_connection_timeout_in_seconds>3</device_connection_timeout_in_seconds><devices/></devicemanager>"));
  EXPECT_EQ(manager->GetDeviceTimeout(), 30u);
  EXPECT_TRUE(log.Has(
      "WARN", "CreateFromPropertyTree: Ignoring stored device_connection_timeout_in_seconds '3'; using 30 seconds."));
  // Creating a device passes the timeout on to it, so discovery shows that the value in use is one
  // that devices take.
  Discover(Alive(5, 1));
  EXPECT_EQ(StateOf("5"), "NEW");
}

TEST_F(DeviceManagerTest, BrokenStoresFailToLoadAndLeaveNothingOnTheBus) {
  manager.reset();
  mgrtest::Drain(io);
  const std::string head = "<devicemanager><id>devicemanager</id>";
  const std::string device9 = "<device><version>1</version><id>9</id><name>Device-9</name></device>";
  struct Case {
    std::string name;
    std::string xml;
    std::string error;
  };
  // In the cases with a clashing id, device 9 stands before the bad entry, so loading fails when
  // part of the list is already built. The registrations made up to then must be undone, which is
  // checked after each case.
  const Case cases[] = {
      {"version 2", head + "<version>2</version><devices>" + device9 + "</devices></devicemanager>",
       "Incompatible version"},
      {"device 0 stored", head + "<version>1</version><devices>" + device9 +
                              "<device><version>1</version><id>0</id><name>Device-0</name></device>"
                              "</devices></devicemanager>",
       "A child with id '0' already exists."},
      {"duplicate", head + "<version>1</version><devices>" + device9 + device9 + "</devices></devicemanager>",
       "A child with id '9' already exists."},
      {"no devices", head + "<version>1</version></devicemanager>", "No such node (devices)"},
      {"no id", "<devicemanager><version>1</version><devices/></devicemanager>", "No such node (id)"},
      {"no manager", "<other>1</other>", "No such node (devicemanager)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays "loaded" when nothing is thrown, so an accepted broken store shows up as a wrong error
    // text.
    std::string error = "loaded";
    try {
      Load(FromXml(c.xml));
    } catch (const std::exception& e) {
      // generic::Exception gives its text through What() and so has a handler of its own.
      error = e.what();
    } catch (const generic::Exception& e) {
      error = e.What();
    }
    EXPECT_EQ(error, c.error);
    mgrtest::Drain(io);
    EXPECT_EQ(bus->AllRegistrations(), 0u);
    EXPECT_EQ(bus->DeviceRegistrations(), 0u);
  }
}

TEST_F(DeviceManagerTest, PollsTheLoopsOfEveryDeviceEveryFiveSeconds) {
  LogCapture log("DeviceManager");
  const auto created = std::chrono::steady_clock::now();
  // Device 6 is discovered before device 5, yet the expected requests start with 5: polling
  // follows the order of the list, not that of discovery.
  Discover(Alive(6, 1));
  SaveThroughApi();  // 6 is CONNECTED, 5 stays NEW; both are polled
  Discover(Alive(5, 2));

  // A timer error is reported and polling goes on.
  manager->OnReadQuickinfo(boost::system::errc::make_error_code(boost::system::errc::io_error));
  EXPECT_TRUE(log.Has("ERROR", "OnReadQuickinfo: Timer error : Input/output error"));
  EXPECT_TRUE(bus->Sent().empty());

  std::vector<std::chrono::steady_clock::time_point> passes;
  auto requests = [&] {
    std::vector<std::pair<int, int>> seen;
    for (const auto& m : bus->Sent()) {
      if (mgrtest::IsQuickInfoRequest(m)) {
        seen.emplace_back(m.GetDeviceID(), m.GetControlLoop());
      }
    }
    return seen;
  };
  ASSERT_TRUE(mgrtest::RunUntil(io, [&] {
    const std::size_t count = requests().size();
    // One pass sends three requests, two for the loops of device 5 and one for device 6. The first
    // pass is noted at 3 requests and the second at 6.
    if (count >= 3 * (passes.size() + 1)) {
      passes.push_back(std::chrono::steady_clock::now());
    }
    return passes.size() == 2;
  }));
  const std::vector<std::pair<int, int>> expected{{5, 0}, {5, 1}, {6, 0}, {5, 0}, {5, 1}, {6, 0}};
  EXPECT_EQ(requests(), expected);
  // Timers never fire early: each pass comes a full period after the previous one.
  EXPECT_GE(passes[0] - created, std::chrono::milliseconds(4900));
  EXPECT_GE(passes[1] - passes[0], std::chrono::milliseconds(4900));
  EXPECT_TRUE(log.Has("DEBUG", " Reading quickinfos for all devices"));
}

TEST_F(DeviceManagerTest, SilentDevicesTimeOut) {
  Call(Node("props"), Op::POST, Query("device_connection_timeout_in_seconds", "6"));
  Discover(Alive(20, 2));
  // This save makes 20 a known device. Device 21 is found afterwards and stays NEW, so the two
  // expire differently: the known one is kept as DISCONNECTED, the new one is removed.
  SaveThroughApi();
  Discover(Alive(21, 1));
  // A weak pointer watches the device without keeping it alive, which a shared one would do.
  std::weak_ptr<Device> silent_new = DeviceAt("21");
  EXPECT_EQ(StateOf("21"), "NEW");

  ASSERT_TRUE(mgrtest::RunUntil(io, [&] { return StateOf("21") == "absent" && StateOf("20") == "DISCONNECTED"; }));
  mgrtest::Drain(io);
  EXPECT_TRUE(silent_new.expired());
  EXPECT_EQ(bus->RegistrationsFor(21), 0u);
  // The known device stays registered, so that it can connect again when it is heard.
  EXPECT_EQ(bus->RegistrationsFor(20), 1u);
  EXPECT_EQ(View()[1].get<std::string>("num-control-loops"), "0");

  // Heard again, the removed address is a new device once more.
  Discover(Alive(21, 1));
  EXPECT_EQ(StateOf("21"), "NEW");
}

TEST_F(DeviceManagerTest, ReleasedManagerLeavesNothingBehind) {
  Discover(Alive(5, 2));
  std::weak_ptr<DeviceManager> weak_manager = manager;
  std::weak_ptr<domain::DeviceList> weak_list = manager->GetDeviceList();
  std::weak_ptr<Device> weak_device = DeviceAt("5");
  // Holding this node must not keep the manager alive. The node outlives it and answers NotFound
  // below instead of reaching into a released manager.
  IResource::Ptr props = Node("props");  // a request that is still under way

  // There is no drain before the checks: the release must be complete at once, even with timers
  // still pending in the io_service.
  manager.reset();
  EXPECT_TRUE(weak_manager.expired());
  EXPECT_TRUE(weak_list.expired());
  EXPECT_TRUE(weak_device.expired());
  EXPECT_EQ(bus->AllRegistrations(), 0u);
  EXPECT_EQ(bus->DeviceRegistrations(), 0u);
  EXPECT_THROW(Call(props, Op::GET), remoteitf::NotFound);

  bus->Deliver(Alive(8, 1));
  mgrtest::Drain(io);  // the cancelled timers and the message find nobody
}

// The device list on its own terms.
TEST_F(DeviceManagerTest, DeviceListSkipsWhatFailsAndGoesOn) {
  LogCapture log("DeviceList");
  Discover(Alive(5, 2));
  Discover(Alive(6, 1));
  Discover(Alive(7, 1));
  auto list = manager->GetDeviceList();

  // Drops what was sent earlier, so that the list below holds this one pass alone.
  bus->ClearSent();
  bus->ThrowOnSendTo(6);
  list->GetQuickInfos();
  EXPECT_TRUE(log.Has("DEBUG", "GetQuickInfos: Exception while reading device 6; continuing with next device."));
  std::vector<int> polled;
  for (const auto& m : bus->Sent()) {
    polled.push_back(m.GetDeviceID());
  }
  // Device 5 appears twice for its two loops. Device 6 fails on sending, and 7 is still polled
  // after it.
  EXPECT_EQ(polled, (std::vector<int>{5, 5, 7}));

  // A plain resource is no Device, so it can be neither polled nor listed; the list logs an error
  // and stays as it was.
  list->AddChild(remoteitf::Resource::Create("55"));
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"0", "5", "6", "7"}));
  EXPECT_TRUE(log.Has("ERROR", "Failed to publish resource '55"));
  EXPECT_EQ(list->GetChildren(nullptr), nullptr);
}

}  // namespace
