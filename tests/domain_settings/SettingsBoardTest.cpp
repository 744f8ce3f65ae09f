// The settings resources on the board platform, inside the throw-away sandbox of
// tools/sandbox/run-in-sandbox.sh (private /etc/network, veth eth0, LED files, stand-in
// ifup/ifdown/date/hwclock/reboot that record their calls).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "SettingsTestSupport.h"
#include "domain/settings/CanDevice.h"
#include "domain/settings/DateTime.h"
#include "domain/settings/NetworkDevice.h"
#include "platform/Command.h"
#include "platform/IPlatform.h"

namespace {

using namespace board_test;
using namespace settingstest;
using domain::NetworkDevice;
// Refused input of any kind gives this one text, so the tests tell the cases apart by their trace
// names and not by the message.
const char kInvalid[] = "one or more parameters missing or have invalid format!";
const char kSuccess[] = "Setting properties was successful!";

std::string CanFile(const std::string& bitrate) {
  return "auto can0\niface can0 inet manual\npre-up /sbin/ip link set $IFACE down\n"
         "pre-up /sbin/ip link set $IFACE type can bitrate " +
         bitrate +
         " restart-ms 1000\nup /sbin/ip link set $IFACE up txqueuelen 1000\ndown /sbin/ip link set $IFACE down\n";
}

// True when text has a digit wherever shape has "d" and the same character elsewhere.
bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // With the shape "dddd-dd-dd", "2016-05-01" passes and "2016-5-01" already fails on length.
    // Only the form is checked: month 99 would pass.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The message of the std::invalid_argument a call raises ("" when it raises none).
template <typename Function>
std::string InvalidArgument(Function function) {
  // Only invalid_argument is caught. Another exception type leaves this helper and fails the test
  // instead of being taken for a refusal.
  try {
    function();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

class SettingsBoardTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) {
      return;  // outside the sandbox: the resources must not touch this machine
    }
    platform_ = Create();
    eth0_ = NetworkDevice::Create("eth0", platform_);
    can0_ = domain::CanDevice::Create("can0", platform_);
    datetime_ = domain::DateTime::Create("datetime", platform_);
  }

  // Changes the live interface, not the configuration files. A failed assertion here ends only
  // this helper; the calling test is marked as failed but continues.
  static void Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(platform::command::Run(argv), 0);
  }

  platform::IPlatform::Ptr platform_;
  NetworkDevice::Ptr eth0_;
  domain::CanDevice::Ptr can0_;
  domain::DateTime::Ptr datetime_;
};

// ------------------------------------------------------------------- eth0

TEST_F(SettingsBoardTest, Eth0PropsGetAnswersTheInterfaceSettings) {
  const auto props = eth0_->GetChildByID("props");
  EXPECT_EQ(Call(props, Method::GET, {}), (KeyValues{{"type", "static"},
                                                     {"ip", "192.168.7.2"},
                                                     {"subnet_mask", "255.255.255.0"},
                                                     {"broadcast", "192.168.7.255"},
                                                     {"gateway", "192.168.7.1"}}));
  // Only the file changes, not the interface, and the next answer says dhcp. The type is therefore
  // read from the file on each request.
  WriteFile(kEthCfg, "auto eth0\niface eth0 inet dhcp\n");
  EXPECT_EQ(Call(props, Method::GET, {}).front(), (KeyValues::value_type{"type", "dhcp"}));
  EXPECT_TRUE(Exits().empty());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SettingsBoardTest, Eth0PropsWritePendingFileAndRestartOrRefuse) {
  struct Case {
    std::string name;
    Method method;
    KeyValues request;
    std::string pending;  // "" when refused
  };
  const Case cases[] = {
      {"dhcp", Method::POST, {{"type", "dhcp"}}, "auto eth0\niface eth0 inet dhcp\n"},
      {"static with all values", Method::POST,
       {{"type", "Static"}, {"ip", "10.0.0.7"}, {"subnet_mask", "255.0.0.0"}, {"gateway", "10.0.0.1"},
        {"broadcast", "10.255.255.255"}},
       "auto eth0\niface eth0 inet static\n    address 10.0.0.7\n    netmask 255.0.0.0\n    gateway 10.0.0.1\n"
       "    broadcast 10.255.255.255\n"},
      {"static, netmask left out", Method::POST, {{"type", "static"}, {"ip", "10.0.0.7"}},
       "auto eth0\niface eth0 inet static\n    address 10.0.0.7\n    netmask 255.255.255.0\n"},
      {"GET with parameters writes", Method::GET, {{"type", "disable"}}, "# Empty file to disable interface!\n"},
      {"address out of range", Method::POST, {{"type", "static"}, {"ip", "192.168.1.300"}}, ""},
      {"address with a second line", Method::POST, {{"type", "static"}, {"ip", "10.0.0.7\n    up reboot"}}, ""},
      {"unknown type", Method::POST, {{"type", "disabled"}}, ""},
      {"no type", Method::POST, {{"ip", "10.0.0.7"}}, ""},
      {"GET with parameters but no type", Method::GET, {{"ip", "10.0.0.7"}}, ""},
  };
  const auto props = eth0_->GetChildByID("props");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by an accepted case would make the later check that a refusal writes nothing
    // fail.
    fs::remove(kEthPending);
    // Exit requests add up over the loop, so each case compares with the count before it: one more
    // when accepted, the same when refused.
    const size_t exits_before = Exits().size();
    if (!c.pending.empty()) {
      EXPECT_EQ(Call(props, c.method, c.request), (KeyValues{{"status", kSuccess}}));
      EXPECT_EQ(ReadFile(kEthPending), c.pending);
      EXPECT_EQ(Exits().size(), exits_before + 1);
      EXPECT_EQ(Exits().back(), generic::RESTART);
    } else {
      EXPECT_EQ(InvalidArgument([&] { Call(props, c.method, c.request); }), kInvalid);
      EXPECT_FALSE(fs::exists(kEthPending));
      EXPECT_EQ(Exits().size(), exits_before);
    }
    // The active configuration changes only at the next start.
    EXPECT_EQ(ReadFile(kEthCfg), kSandboxEthCfg);
  }
  // No network command runs during these requests; applying the pending file is left to the
  // restart.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SettingsBoardTest, Eth0WithoutIpv4Address) {
  // The configuration file still holds the address, so the failure below shows that the settings
  // are answered from the live interface.
  Ip({"address", "flush", "dev", "eth0"});
  remoteitf::CallParameter out;
  try {
    eth0_->GetChildByID("props")->Get(RequestParams({}), &out);
    // Reached only when Get() returns normally. Without it, a call that wrongly succeeds would
    // pass unnoticed.
    ADD_FAILURE() << "GET answered without an address";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Network settings for eth0 could not be obtained!");
  }
  // Unlike the resource, this call does not throw without an address but returns empty fields.
  // dhcp stays 0 because the file still says static.
  const NetworkDevice::NetDevInfo info = eth0_->GetNetworkInfo();
  EXPECT_EQ(info.dhcp, 0);
  EXPECT_TRUE(info.ip.empty());
  EXPECT_TRUE(info.subnet_mask.empty());
  EXPECT_TRUE(info.gateway.empty());
}

TEST_F(SettingsBoardTest, NetworkRecordReadAndWrittenBack) {
  NetworkDevice::NetDevInfo info = eth0_->GetNetworkInfo();
  EXPECT_EQ(info.dhcp, 0);
  EXPECT_EQ(info.ip, (std::vector<uint8_t>{192, 168, 7, 2}));
  EXPECT_EQ(info.subnet_mask, (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(info.gateway, (std::vector<uint8_t>{192, 168, 7, 1}));

  // The gateway line remains in the file, so the empty gateway read next shows that the value
  // comes from the routing table.
  Ip({"route", "del", "default"});
  info = eth0_->GetNetworkInfo();
  EXPECT_TRUE(info.gateway.empty());
  // An empty gateway is valid input and leaves the gateway line out of the pending file.
  EXPECT_TRUE(eth0_->SetNetworkConfig(info));
  EXPECT_EQ(ReadFile(kEthPending),
            "auto eth0\niface eth0 inet static\n    address 192.168.7.2\n    netmask 255.255.255.0\n");
  EXPECT_EQ(Exits(), std::vector<generic::ExitStatus>{generic::RESTART});

  // With dhcp set, the address fields still held in the record are ignored and not written.
  info.dhcp = 1;
  EXPECT_TRUE(eth0_->SetNetworkConfig(info));
  EXPECT_EQ(ReadFile(kEthPending), "auto eth0\niface eth0 inet dhcp\n");
  EXPECT_EQ(Exits().size(), 2u);

  info.dhcp = 0;
  // An IPv4 address needs four bytes. The refusal must leave the earlier pending file as it was
  // and ask for no third restart.
  info.ip = {10, 0, 7};
  EXPECT_EQ(InvalidArgument([&] { eth0_->SetNetworkConfig(info); }), kInvalid);
  EXPECT_EQ(ReadFile(kEthPending), "auto eth0\niface eth0 inet dhcp\n");
  EXPECT_EQ(Exits().size(), 2u);
}

TEST_F(SettingsBoardTest, HardwareAddressAndCarrier) {
  std::string text = ReadFile("/sys/class/net/eth0/address");
  std::vector<uint8_t> expected;
  // The address text has two hex digits and a separator per byte, hence steps of three. In
  // "02:42:ac" position 3 gives "42", which is 66. The trailing line break is never parsed, as no
  // two characters remain there.
  for (size_t pos = 0; pos + 2 <= text.size() && expected.size() < 6; pos += 3) {
    expected.push_back(static_cast<uint8_t>(std::stoul(text.substr(pos, 2), nullptr, 16)));
  }
  ASSERT_EQ(expected.size(), 6u) << text;
  EXPECT_EQ(eth0_->GetMacAddress(), expected);
  EXPECT_TRUE(eth0_->IsConnected());

  const char* peer = std::getenv("OSTREL_SANDBOX_PEER");
  ASSERT_NE(peer, nullptr);
  // The two ends of a veth pair share their link, so taking the peer down removes the carrier of
  // eth0 while eth0 itself stays up.
  Ip({"link", "set", peer, "down"});
  // Confirms that the kernel reports the lost carrier, so a failure on the next line lies in
  // IsConnected() and not in the setup.
  EXPECT_EQ(ReadFile("/sys/class/net/eth0/carrier"), "0\n");
  EXPECT_FALSE(eth0_->IsConnected());
  Ip({"link", "set", peer, "up"});
  EXPECT_TRUE(eth0_->IsConnected());
  // Down: the kernel refuses to read the carrier at all.
  Ip({"link", "set", "eth0", "down"});
  EXPECT_FALSE(eth0_->IsConnected());

  // An unknown interface raises no error: the hardware address is six zero bytes and the state is
  // not connected.
  auto missing = NetworkDevice::Create("nosuch0", platform_);
  EXPECT_EQ(missing->GetMacAddress(), std::vector<uint8_t>(6, 0));
  EXPECT_FALSE(missing->IsConnected());
}

// ------------------------------------------------------------------- can0

TEST_F(SettingsBoardTest, Can0PropsWritePendingFileAndRestartOrRefuse) {
  const auto props = can0_->GetChildByID("props");
  // A GET without parameters only reports this status. The same method with a bit rate writes the
  // pending file, as the first case below shows.
  EXPECT_EQ(Call(props, Method::GET, {}), (KeyValues{{"status", "This feature has not yet been implemented!"}}));
  EXPECT_FALSE(fs::exists(kCanPending));

  struct Case {
    Method method;
    KeyValues request;
    std::string bitrate;  // in the pending file; "" when refused
  };
  // The cases sit on the limits: 1000000 is the highest rate accepted and 1000001 is refused, as
  // are 0, negative numbers, text and a missing value.
  const Case cases[] = {
      {Method::GET, {{"bitrate", "125000"}}, "125000"},
      {Method::POST, {{"bitrate", "250000"}}, "250000"},
      {Method::POST, {{"bitrate", "1000000"}}, "1000000"},
      {Method::POST, {{"bitrate", "-1"}}, ""},
      {Method::POST, {{"bitrate", "1000001"}}, ""},
      {Method::POST, {{"bitrate", "abc"}}, ""},
      {Method::POST, {{"bitrate", "0"}}, ""},
      {Method::POST, {}, ""},
  };
  for (const Case& c : cases) {
    // The last request has no parameters, so its first element must not be accessed for the trace
    // name.
    SCOPED_TRACE(c.request.empty() ? "no bitrate" : c.request[0].second);
    fs::remove(kCanPending);
    const size_t exits_before = Exits().size();
    if (!c.bitrate.empty()) {
      EXPECT_EQ(Call(props, c.method, c.request), (KeyValues{{"status", kSuccess}}));
      EXPECT_EQ(ReadFile(kCanPending), CanFile(c.bitrate));
      EXPECT_EQ(Exits().size(), exits_before + 1);
      EXPECT_EQ(Exits().back(), generic::RESTART);
    } else {
      EXPECT_EQ(InvalidArgument([&] { Call(props, c.method, c.request); }), kInvalid);
      EXPECT_FALSE(fs::exists(kCanPending));
      EXPECT_EQ(Exits().size(), exits_before);
    }
  }
  // SetUp removed the active file, so it would exist here only if a request had written it
  // directly instead of the pending one.
  EXPECT_FALSE(fs::exists(kCanCfg));
  EXPECT_TRUE(Calls().empty());
}

// --------------------------------------------------------------- datetime

TEST_F(SettingsBoardTest, DateTimePropsGetAnswersLocalTime) {
  // The date parameter must have no effect on a GET. The empty call log at the end proves that the
  // clock was not set, unlike the network resources, where a GET with parameters writes.
  const KeyValues now = Call(datetime_->GetChildByID("props"), Method::GET, {{"date", "2016-05-01"}});
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].first, "date");
  // The clock moves on during the test, so only the form of the value can be compared.
  EXPECT_TRUE(HasShape(now[0].second, "dddd-dd-dd")) << now[0].second;
  EXPECT_EQ(now[1].first, "time");
  EXPECT_TRUE(HasShape(now[1].second, "dd:dd:dd")) << now[1].second;
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SettingsBoardTest, DateTimePropsSetTheClockOrRefuse) {
  struct Case {
    std::string name;
    KeyValues request;
    std::string date_control;  // stand-in behaviour of date
    bool accepted;
    Lines calls;
  };
  // Date is set before time, and the hardware clock is written last. Values are checked before the
  // first command: February 2016 has 29 days, so 2016-02-31 leaves the log empty. When a date
  // command fails, the remaining steps are dropped, so the hardware clock is not written.
  const Case cases[] = {
      {"date and time", {{"date", "2016-05-01"}, {"time", "13:45:00"}}, "", true,
       {"date --set=2016-05-01", "date --set=13:45:00", "hwclock --systohc"}},
      {"only the time", {{"time", "12:00:00"}}, "", true, {"date --set=12:00:00", "hwclock --systohc"}},
      {"day the month does not have", {{"date", "2016-02-31"}}, "", false, {}},
      {"month 13", {{"date", "2016-13-01"}}, "", false, {}},
      {"trailing text", {{"time", "12:00:00x"}}, "", false, {}},
      {"shell text in the date", {{"date", "2016-05-01;reboot"}}, "", false, {}},
      {"shell text in the time", {{"time", "$(reboot)"}}, "", false, {}},
      {"neither", {{"zone", "UTC"}}, "", false, {}},
      {"date command killed", {{"date", "2016-05-01"}, {"time", "13:45:00"}}, "signal KILL", false,
       {"date --set=2016-05-01"}},
      {"date command refuses the value", {{"date", "2016-05-01"}}, "exit 1", false, {"date --set=2016-05-01"}},
  };
  const auto props = datetime_->GetChildByID("props");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCalls();
    fs::remove(control_dir_ + "/date");
    if (!c.date_control.empty()) {
      WriteFile(control_dir_ + "/date", c.date_control + "\n");
    }
    if (c.accepted) {
      EXPECT_EQ(Call(props, Method::POST, c.request), (KeyValues{{"status", kSuccess}}));
    } else {
      EXPECT_EQ(InvalidArgument([&] { Call(props, Method::POST, c.request); }), kInvalid);
    }
    // Compares the whole log in order, so a wrong sequence or an extra command fails as well as a
    // missing one.
    EXPECT_EQ(Calls(), c.calls);
  }
  // Setting the clock takes effect at once and, unlike the network settings, asks for no restart.
  EXPECT_TRUE(Exits().empty());
}

}  // namespace
