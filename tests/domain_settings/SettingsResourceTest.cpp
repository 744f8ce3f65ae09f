// The settings resources against a platform double: argument handling, parameter
// parsing and the answers. The real platform is used in SettingsBoardTest.cpp.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "SettingsTestSupport.h"
#include "domain/settings/CanDevice.h"
#include "domain/settings/DateTime.h"
#include "domain/settings/NetworkDevice.h"
#include "remoteitf/Exceptions.h"

namespace {

using namespace settingstest;
using testsupport::FakePlatform;
using domain::CanDevice;
using domain::DateTime;
using domain::NetworkDevice;

const char kInvalid[] = "one or more parameters missing or have invalid format!";
const char kSuccess[] = "Setting properties was successful!";

// Runs the function and returns the exception's text for EXPECT_EQ. Another type than Exception or
// one derived from it escapes and fails the test: MessageOf<std::invalid_argument> lets a
// std::out_of_range through, because the two are siblings under std::logic_error.
template <typename Exception, typename Function>
std::string MessageOf(Function function) {
  try {
    function();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// GoogleTest builds a new fixture for each TEST_F, so the recordings start empty and the switches
// have their defaults. Tests change this platform after creating the resources that share it.
class SettingsResourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
};

TEST_F(SettingsResourceTest, CreateChecksNameThenPlatform) {
  using Factory = std::function<void(std::string, platform::IPlatform::Ptr)>;
  struct Case {
    std::string kind;
    Factory create;
    std::string empty_name_message;
  };
  const Case cases[] = {
      {"network", [](std::string n, platform::IPlatform::Ptr p) { NetworkDevice::Create(n, p); },
       "Name of network device resource cannot be empty"},
      {"can", [](std::string n, platform::IPlatform::Ptr p) { CanDevice::Create(n, p); },
       "Name of CAN device resource cannot be empty"},
      {"datetime", [](std::string n, platform::IPlatform::Ptr p) { DateTime::Create(n, p); },
       "Name of Datetime setting resource cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Name and platform are both invalid here, so the text shows that the name is checked first.
    // The next call has a good name and reaches the pointer check.
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { c.create("", nullptr); }), c.empty_name_message);
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { c.create("x", nullptr); }), "Invalid platform pointer passed!");
  }
  auto eth0 = NetworkDevice::Create("eth0", platform_);
  auto can0 = CanDevice::Create("can0", platform_);
  auto datetime = DateTime::Create("datetime", platform_);
  EXPECT_EQ(eth0->GetID(), "eth0");
  EXPECT_EQ(can0->GetID(), "can0");
  EXPECT_EQ(datetime->GetID(), "datetime");
}

// What every node has in common: one child props, a GET on the node lists it, PUT and
// DELETE on props are refused, and the output parameter conventions hold.
TEST_F(SettingsResourceTest, PropsNodeOfEveryResource) {
  const std::vector<remoteitf::IResource::Ptr> nodes = {NetworkDevice::Create("eth0", platform_),
                                                        CanDevice::Create("can0", platform_),
                                                        DateTime::Create("datetime", platform_)};
  for (const auto& node : nodes) {
    SCOPED_TRACE(node->GetID());
    remoteitf::CallParameter listing;
    node->Get(RequestParams({}), &listing);
    const PTreePtr children = boost::any_cast<PTreePtr>(listing.data);
    ASSERT_EQ(children->size(), 1u);
    EXPECT_EQ(children->front().second.get<std::string>("id"), "props");
    const auto props = node->GetChildByID("props");
    remoteitf::CallParameter out;
    // Written out by hand because the text comes from What(), whereas MessageOf reads what().
    // Without ADD_FAILURE a call that returned normally would pass unnoticed.
    try {
      props->Add(RequestParams({}), &out);
      ADD_FAILURE() << "Add accepted";
    } catch (const remoteitf::NotImplemented& e) {
      EXPECT_EQ(e.What(), "This method should not be called on this object!");
    }
    EXPECT_THROW(props->Delete(RequestParams({}), &out), remoteitf::NotImplemented);

    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { props->Get(RequestParams({}), nullptr); }), "p_out == nullptr");
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { props->Set(RequestParams({}), nullptr); }), "p_out == nullptr");
    remoteitf::CallParameter file_out;
    // A result parameter already marked as a file path is refused. One left as constructed is
    // accepted, which is what Call in SettingsTestSupport.h passes.
    file_out.type = remoteitf::CallParameter::FILE_PATH;
    file_out.data = std::string("/tmp/x");
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { props->Get(RequestParams({}), &file_out); }),
              "p_out invalid data type");
  }
  EXPECT_TRUE(platform_->applied.empty());
  EXPECT_TRUE(platform_->bitrates.empty());
  EXPECT_TRUE(platform_->clock_settings.empty());
}

// A worker may still hold props after the tree has dropped its node.
TEST_F(SettingsResourceTest, PropsOfReleasedNodeFailsCleanly) {
  auto eth0 = NetworkDevice::Create("eth0", platform_);
  const auto props = eth0->GetChildByID("props");
  // Drops the test's reference to the node while props is still held. The later Get has to find
  // the node gone and throw before it asks the platform, which is why no device name is recorded.
  eth0.reset();
  remoteitf::CallParameter out;
  EXPECT_THROW(props->Get(RequestParams({}), &out), remoteitf::NotFound);
  EXPECT_TRUE(platform_->ethernet_devices.empty());
}

TEST_F(SettingsResourceTest, NetworkPropsGetAnswersPlatformSettings) {
  auto eth0 = NetworkDevice::Create("eth0", platform_);
  auto props = eth0->GetChildByID("props");
  // Without parameters a GET reads. The platform's mode is answered as type, its name entry is
  // left out, and the order is fixed by the resource: the double's map would sort broadcast first.
  EXPECT_EQ(Call(props, Method::GET, {}), (KeyValues{{"type", "dhcp"},
                                                     {"ip", "10.0.0.2"},
                                                     {"subnet_mask", "255.0.0.0"},
                                                     {"broadcast", "10.255.255.255"},
                                                     {"gateway", "10.0.0.1"}}));
  // A value the platform does not report stays in the answer as an empty string, so a client finds
  // the same five keys. gateway is the last of them, hence back().
  platform_->ethernet.erase("gateway");
  EXPECT_EQ(Call(props, Method::GET, {}).back(), (KeyValues::value_type{"gateway", ""}));

  // In the first round the platform returns false. In the second it throws, because the double
  // looks at ethernet_throws before has_address. Both must end in the same std::runtime_error with
  // the device's name in it.
  for (const bool throws : {false, true}) {
    platform_->has_address = false;
    platform_->ethernet_throws = throws;
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { Call(props, Method::GET, {}); }),
              "Network settings for eth0 could not be obtained!");
  }
  remoteitf::CallParameter out;
  // An empty list lacks even the headers entry. That differs from RequestParams({}), which has
  // both entries and an empty parameter tree.
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { props->Get({}, &out); }), "no request data");
  EXPECT_TRUE(platform_->applied.empty());
}

TEST_F(SettingsResourceTest, NetworkPropsSetPassesParametersOrRefuses) {
  auto eth0 = NetworkDevice::Create("eth0", platform_);
  auto props = eth0->GetChildByID("props");
  struct Case {
    std::string name;
    Method method;
    KeyValues request;
    std::vector<std::string> applied;  // empty: the platform is not called
    bool platform_accepts;
    bool platform_throws;
    bool succeeds;
  };
  const Case cases[] = {
      {"all values", Method::POST,
       {{"type", "static"}, {"ip", "1.2.3.4"}, {"subnet_mask", "255.0.0.0"}, {"gateway", "1.0.0.1"},
        {"broadcast", "1.255.255.255"}},
       {"static", "1.2.3.4", "255.0.0.0", "1.0.0.1", "1.255.255.255"}, true, false, true},
      {"only the type", Method::POST, {{"type", "DHCP"}}, {"DHCP", "", "", "", ""}, true, false, true},
      {"GET with parameters writes", Method::GET, {{"type", "dhcp"}}, {"dhcp", "", "", "", ""}, true, false, true},
      {"GET with parameters but no type", Method::GET, {{"ip", "1.2.3.4"}}, {}, true, false, false},
      {"no type", Method::POST, {{"ip", "1.2.3.4"}}, {}, true, false, false},
      {"platform refuses", Method::POST, {{"type", "static"}, {"ip", "1.2.3.400"}},
       {"static", "1.2.3.400", "", "", ""}, false, false, false},
      {"platform fails", Method::POST, {{"type", "dhcp"}}, {"dhcp", "", "", "", ""}, true, true, false},
      // A gateway the platform could not read would silently remove the default route.
      {"gateway 0.0.0.0 means none", Method::POST,
       {{"type", "static"}, {"ip", "1.2.3.4"}, {"gateway", "0.0.0.0"}}, {"static", "1.2.3.4", "", "0.0.0.0", ""},
       true, false, true},
      {"gateway no address", Method::POST, {{"type", "static"}, {"ip", "1.2.3.4"}, {"gateway", "garbage"}}, {},
       true, false, false},
      {"gateway out of range", Method::POST, {{"type", "static"}, {"ip", "1.2.3.4"}, {"gateway", "1.2.3.256"}}, {},
       true, false, false},
      {"gateway of three parts", Method::GET, {{"type", "static"}, {"ip", "1.2.3.4"}, {"gateway", "1.2.3"}}, {},
       true, false, false},
      {"gateway with blank", Method::POST, {{"type", "static"}, {"ip", "1.2.3.4"}, {"gateway", " 1.2.3.1"}}, {},
       true, false, false},
      {"gateway garbage on dhcp", Method::POST, {{"type", "dhcp"}, {"gateway", "x"}}, {}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->applied.clear();
    platform_->apply_result = c.platform_accepts;
    platform_->apply_throws = c.platform_throws;
    if (c.succeeds) {
      EXPECT_EQ(Call(props, c.method, c.request), (KeyValues{{"status", kSuccess}}));
    } else {
      EXPECT_EQ(MessageOf<std::invalid_argument>([&] { Call(props, c.method, c.request); }), kInvalid);
    }
    if (c.applied.empty()) {
      EXPECT_TRUE(platform_->applied.empty());
    } else {
      EXPECT_EQ(platform_->applied, std::vector<std::vector<std::string>>{c.applied});
    }
  }
  remoteitf::CallParameter out;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { props->Set({}, &out); }), "no request data");
}

TEST_F(SettingsResourceTest, NetworkInfoRecord) {
  auto eth0 = NetworkDevice::Create("eth0", platform_);
  NetworkDevice::NetDevInfo info = eth0->GetNetworkInfo();
  EXPECT_EQ(info.dhcp, 1);
  EXPECT_EQ(info.ip, (std::vector<uint8_t>{10, 0, 0, 2}));
  EXPECT_EQ(info.subnet_mask, (std::vector<uint8_t>{255, 0, 0, 0}));
  EXPECT_EQ(info.gateway, (std::vector<uint8_t>{10, 0, 0, 1}));

  platform_->ethernet["mode"] = "static";
  platform_->ethernet.erase("gateway");
  info = eth0->GetNetworkInfo();
  EXPECT_EQ(info.dhcp, 0);
  EXPECT_TRUE(info.gateway.empty());

  // Unlike a GET on props, which throws in this situation, the record comes back with dhcp 0 and
  // empty addresses.
  platform_->has_address = false;
  info = eth0->GetNetworkInfo();
  EXPECT_EQ(info.dhcp, 0);
  EXPECT_TRUE(info.ip.empty() && info.subnet_mask.empty() && info.gateway.empty());

  // Writing: dhcp only for exactly 1, no broadcast; the platform's refusal or failure
  // is an invalid argument.
  EXPECT_TRUE(eth0->SetNetworkConfig({1, {192, 168, 1, 20}, {}, {255, 255, 255, 0}}));
  // The initializer's order is dhcp, ip, gateway, subnet mask, while the platform takes the mask
  // before the gateway. 7 is not 1 and so becomes static; the empty gateway of the call before
  // arrives as an empty string.
  EXPECT_TRUE(eth0->SetNetworkConfig({7, {192, 168, 1, 20}, {192, 168, 1, 1}, {255, 255, 255, 0}}));
  EXPECT_EQ(platform_->applied, (std::vector<std::vector<std::string>>{
                                    {"dhcp", "192.168.1.20", "255.255.255.0", "", ""},
                                    {"static", "192.168.1.20", "255.255.255.0", "192.168.1.1", ""}}));
  platform_->apply_result = false;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { eth0->SetNetworkConfig({0, {1, 2, 3}, {}, {}}); }), kInvalid);
  platform_->apply_result = true;
  platform_->apply_throws = true;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { eth0->SetNetworkConfig({1, {}, {}, {}}); }), kInvalid);
  // The record always describes the interface the platform configures.
  EXPECT_EQ(platform_->ethernet_devices, (std::vector<std::string>(3, "eth0")));
}

TEST_F(SettingsResourceTest, DottedTextConversions) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  };
  // Each part is read with its own base and cut to a byte: 010 is octal 8, 0x0A is 10, and 257,
  // which is 0x101, leaves 1.
  const Case cases[] = {
      {"192.168.1.20", {192, 168, 1, 20}},
      {"", {}},
      {"010.0x0A.0.1", {8, 10, 0, 1}},  // base detection as in C
      {"256.257.1.1", {0, 1, 1, 1}},    // low 8 bits
      {"1.2.3.", {1, 2, 3}},            // a trailing empty piece is no part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NetworkDevice::DottedToBytes(c.text), c.bytes);
  }
  // An empty piece between two dots is an error, unlike the trailing one accepted above. The
  // overlong number throws std::out_of_range, which a handler for std::invalid_argument does not
  // catch.
  EXPECT_THROW(NetworkDevice::DottedToBytes("1..2"), std::invalid_argument);
  EXPECT_THROW(NetworkDevice::DottedToBytes("a.b.c.d"), std::invalid_argument);
  EXPECT_THROW(NetworkDevice::DottedToBytes("1.99999999999999999999999"), std::out_of_range);

  EXPECT_EQ(NetworkDevice::BytesToDotted({192, 168, 1, 20}), "192.168.1.20");
  EXPECT_EQ(NetworkDevice::BytesToDotted({0, 255}), "0.255");
  EXPECT_EQ(NetworkDevice::BytesToDotted({}), "");
}

TEST_F(SettingsResourceTest, CanPropsBitrateParsing) {
  auto can0 = CanDevice::Create("can0", platform_);
  auto props = can0->GetChildByID("props");
  // Reading is not implemented, yet the answer is an ordinary status entry and no exception. A GET
  // with a bitrate takes the writing path instead, as the first case below shows.
  EXPECT_EQ(Call(props, Method::GET, {}), (KeyValues{{"status", "This feature has not yet been implemented!"}}));
  EXPECT_TRUE(platform_->bitrates.empty());

  struct Case {
    Method method;
    KeyValues request;
    unsigned int passed;  // what the platform sees
  };
  // Text that is no complete number, or one too large for unsigned int such as 99999999999, is
  // turned into 0 and still passed on, as is a missing bitrate. The refusal then comes from the
  // platform, whose double returns false for 0.
  const Case cases[] = {
      {Method::GET, {{"bitrate", "125000"}}, 125000},
      {Method::POST, {{"bitrate", "250000"}}, 250000},
      {Method::POST, {{"bitrate", "abc"}}, 0},
      {Method::POST, {{"bitrate", "125000x"}}, 0},
      {Method::POST, {{"bitrate", "99999999999"}}, 0},
      {Method::POST, {{"other", "1"}}, 0},
      {Method::POST, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.empty() ? "none" : c.request[0].second);
    platform_->bitrates.clear();
    if (c.passed != 0) {
      EXPECT_EQ(Call(props, c.method, c.request), (KeyValues{{"status", kSuccess}}));
    } else {
      EXPECT_EQ(MessageOf<std::invalid_argument>([&] { Call(props, c.method, c.request); }), kInvalid);
    }
    // The braces make a list holding this one value, so a 0 must also have been recorded exactly
    // once.
    EXPECT_EQ(platform_->bitrates, std::vector<unsigned int>{c.passed});
  }

  // A negative bitrate is refused here: as an unsigned value it would be a huge one.
  platform_->bitrates.clear();
  // With 32 bits -1 would turn into 4294967295, which is not 0 and which the double would accept.
  // So this check has to come before the platform call, and nothing may be recorded.
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { Call(props, Method::POST, {{"bitrate", "-1"}}); }), kInvalid);
  EXPECT_TRUE(platform_->bitrates.empty());
}

TEST_F(SettingsResourceTest, DateTimePropsPassValuesUnchanged) {
  auto datetime = DateTime::Create("datetime", platform_);
  auto props = datetime->GetChildByID("props");
  EXPECT_EQ(Call(props, Method::POST, {{"date", "2016-05-01"}, {"time", "13:45:00"}}),
            (KeyValues{{"status", kSuccess}}));
  // A missing half is passed as an empty string. When both are missing, as in the next request,
  // the platform is still called and refuses.
  EXPECT_EQ(Call(props, Method::POST, {{"time", "12:00:00"}}), (KeyValues{{"status", kSuccess}}));
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { Call(props, Method::POST, {{"x", "1"}}); }), kInvalid);
  EXPECT_EQ(platform_->clock_settings, (std::vector<std::pair<std::string, std::string>>{
                                           {"2016-05-01", "13:45:00"}, {"", "12:00:00"}, {"", ""}}));
  remoteitf::CallParameter out;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { props->Set({}, &out); }), "no request data");

  // A GET reads the clock and ignores its parameters.
  const KeyValues now = Call(props, Method::GET, {{"date", "2016-05-01"}});
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].first, "date");
  EXPECT_EQ(now[1].first, "time");
  // The clock moves, so the lengths are checked instead of the values: 2016-05-01 has 10
  // characters and 13:45:00 has 8.
  EXPECT_EQ(now[0].second.size(), 10u);
  EXPECT_EQ(now[1].second.size(), 8u);
  // Still the three writes from above: a GET with parameters does not write here, unlike on the
  // network and CAN props.
  EXPECT_EQ(platform_->clock_settings.size(), 3u);
}

// Single digits are padded, as in 2026-03-01 and 09:05:07. The 999 milliseconds are cut off;
// rounding them up would carry 23:59:59 into the next day.
TEST(LocalTimeText, DateAndTimeOfDay) {
  const boost::posix_time::ptime t(boost::gregorian::date(2026, 3, 1), boost::posix_time::time_duration(9, 5, 7));
  EXPECT_EQ(domain::PTimeToDateString(t), "2026-03-01");
  EXPECT_EQ(domain::PTimeToTimeString(t), "09:05:07");
  const boost::posix_time::ptime late(boost::gregorian::date(2026, 12, 13),
                                      boost::posix_time::time_duration(23, 59, 59) + boost::posix_time::millisec(999));
  EXPECT_EQ(domain::PTimeToDateString(late), "2026-12-13");
  EXPECT_EQ(domain::PTimeToTimeString(late), "23:59:59");
}

}  // namespace
