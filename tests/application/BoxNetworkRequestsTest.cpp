// The box's answers to the network requests against a platform double: what the
// board cannot show (no IPv4 address, a platform that refuses the settings) and
// which settings a set request writes. The answers on the real bus are in
// tests/system/test_box_node.py.
#include <gtest/gtest.h>
#include <log4cpp/Category.hh>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "application/BoxNetworkRequests.h"
#include "application/NetworkChangeLimit.h"
#include "domain/settings/NetworkDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Applied = std::vector<std::vector<std::string>>;

const unsigned short kIPConfig1 = 0x100;
const unsigned short kIPConfig2 = 0x110;

// The double's settings read back: 10.0.0.2/8, gateway 10.0.0.1.
const Bytes kIPConfig1OnDhcp = {2, 0, 0, 10, 0};
const Bytes kIPConfig1OnStatic = {2, 0, 0, 10, 1};
const Bytes kIPConfig2Answer = {1, 0, 0, 10, 255, 0, 0, 0};

class BoxNetworkRequestsTest : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::FakePlatform> platform_ = std::make_shared<testsupport::FakePlatform>();
  std::shared_ptr<domain::NetworkDevice> eth0_ = domain::NetworkDevice::Create("eth0", platform_);
  // No limit (a window of no length) for the tables of answers: the limit has its own test.
  NetworkChangeLimit unlimited_{NetworkChangeLimit::kBusChanges, std::chrono::seconds(0)};
  const BoxNetworkRequests requests_{log4cpp::Category::getInstance("Application"), unlimited_};
};

TEST_F(BoxNetworkRequestsTest, AnswersFromTheSettingsReadBackAndSetsOnlyWhatThePayloadAsksFor) {
  struct Case {
    const char* what;
    unsigned short identifier;
    unsigned char control_loop;
    Bytes payload;
    const char* mode;     // of the settings read back
    bool has_address;     // the interface has an IPv4 address
    bool apply_accepted;  // the platform takes the settings
    Bytes answer;
    Applied applied;
  };
  const Case cases[] = {
      {"another object", 0x200, 0, {}, "dhcp", true, true, {}, {}},
      {"IPConfig1 on loop 1", kIPConfig1, 1, {}, "dhcp", true, true, {}, {}},
      {"IPConfig1, 3 bytes: only asks", kIPConfig1, 0, {1, 2, 3}, "dhcp", true, true, kIPConfig1OnDhcp, {}},
      {"IPConfig1 without an IPv4 address: no answer", kIPConfig1, 0, {}, "dhcp", false, true, {}, {}},
      {"IPConfig1, 4 bytes to static, refused: the settings read back",
       kIPConfig1, 0, {1, 0, 0, 0}, "dhcp", true, false, kIPConfig1OnDhcp,
       {{"static", "10.0.0.2", "255.0.0.0", "10.0.0.1", ""}}},
      {"IPConfig1, 6 bytes: a static address, bytes 5 and up not read",
       kIPConfig1, 0, {20, 1, 168, 192, 1, 9}, "static", true, true, kIPConfig1OnStatic,
       {{"static", "192.168.1.20", "255.0.0.0", "10.0.0.1", ""}}},
      {"IPConfig1, unknown network type: ignored", kIPConfig1, 0, {20, 1, 168, 192, 7}, "static", true, true,
       kIPConfig1OnStatic, {}},
      {"IPConfig2, 7 bytes: only asks", kIPConfig2, 0, Bytes(7, 1), "static", true, true, kIPConfig2Answer, {}},
      {"IPConfig2 without an IPv4 address: no answer", kIPConfig2, 0, {}, "static", false, true, {}, {}},
      {"IPConfig2 on DHCP: ignored", kIPConfig2, 0, {1, 1, 168, 192, 255, 255, 0, 0}, "dhcp", true, true,
       kIPConfig2Answer, {}},
      {"IPConfig2 on static, refused: the settings read back",
       kIPConfig2, 0, {1, 1, 168, 192, 255, 255, 0, 0}, "static", true, false, kIPConfig2Answer,
       {{"static", "10.0.0.2", "255.255.0.0", "192.168.1.1", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform_->ethernet["mode"] = c.mode;
    platform_->has_address = c.has_address;
    platform_->apply_result = c.apply_accepted;
    platform_->applied.clear();
    EXPECT_EQ(requests_.Answer(eth0_.get(), c.identifier, c.control_loop, c.payload), c.answer);
    EXPECT_EQ(platform_->applied, c.applied);
  }
}

TEST_F(BoxNetworkRequestsTest, WithoutEthernetNothingIsAnswered) {
  for (const unsigned short identifier : {static_cast<unsigned short>(0x3FF0), kIPConfig1, kIPConfig2}) {
    SCOPED_TRACE(identifier);
    EXPECT_EQ(requests_.Answer(nullptr, identifier, 0, {}), Bytes());
  }
}

// The one set that is not guarded: the bus service sends no answer then.
TEST_F(BoxNetworkRequestsTest, RefusedSwitchToDhcpInTheFiveByteFormThrows) {
  platform_->ethernet["mode"] = "static";
  platform_->apply_result = false;
  EXPECT_THROW(requests_.Answer(eth0_.get(), kIPConfig1, 0, {20, 1, 168, 192, 0}), std::invalid_argument);
  EXPECT_EQ(platform_->applied, (Applied{{"dhcp", "10.0.0.2", "255.0.0.0", "10.0.0.1", ""}}));
}

// A set with the active values, in every form, would only restart the application: it
// is not applied, and answered as any other.
TEST_F(BoxNetworkRequestsTest, SetsThatChangeNothingAreNotApplied) {
  struct Case {
    const char* what;
    unsigned short identifier;
    Bytes payload;
    const char* mode;
    const char* gateway;  // of the settings read back; "" for none
    Bytes answer;
  };
  const Case cases[] = {
      {"IPConfig1, 4 bytes to DHCP on DHCP", kIPConfig1, {0, 0, 0, 0}, "dhcp", "10.0.0.1", kIPConfig1OnDhcp},
      {"IPConfig1, 4 bytes to static on static", kIPConfig1, {1, 0, 0, 0}, "static", "10.0.0.1",
       kIPConfig1OnStatic},
      {"IPConfig1, 5 bytes to DHCP on DHCP", kIPConfig1, {9, 9, 9, 9, 0}, "dhcp", "10.0.0.1", kIPConfig1OnDhcp},
      {"IPConfig1, the active static address", kIPConfig1, {2, 0, 0, 10, 1}, "static", "10.0.0.1",
       kIPConfig1OnStatic},
      {"IPConfig2, the active gateway and mask", kIPConfig2, {1, 0, 0, 10, 255, 0, 0, 0}, "static", "10.0.0.1",
       kIPConfig2Answer},
      {"IPConfig2, gateway 0.0.0.0 where there is none", kIPConfig2, {0, 0, 0, 0, 255, 0, 0, 0}, "static", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform_->ethernet["mode"] = c.mode;
    platform_->ethernet["gateway"] = c.gateway;
    if (*c.gateway == '\0') {
      platform_->ethernet.erase("gateway");
    }
    platform_->applied.clear();
    EXPECT_EQ(requests_.Answer(eth0_.get(), c.identifier, 0, c.payload), c.answer);
    EXPECT_TRUE(platform_->applied.empty());
  }
  // One byte off is a change.
  platform_->ethernet["mode"] = "static";
  platform_->ethernet["gateway"] = "10.0.0.1";
  requests_.Answer(eth0_.get(), kIPConfig2, 0, {2, 0, 0, 10, 255, 0, 0, 0});
  EXPECT_EQ(platform_->applied, (Applied{{"static", "10.0.0.2", "255.0.0.0", "10.0.0.2", ""}}));
}

// A node that keeps sending changes (here alternating two gateways) gets kBusChanges in
// a window, then none until the oldest leaves it; refused changes do not count.
TEST_F(BoxNetworkRequestsTest, AppliedChangesAreLimitedPerWindow) {
  NetworkChangeLimit::Clock::time_point now{};
  NetworkChangeLimit limit(3, std::chrono::seconds(60), [&now] { return now; });
  const BoxNetworkRequests requests(log4cpp::Category::getInstance("Application"), limit);
  platform_->ethernet["mode"] = "static";
  const Bytes to_gateway_1 = {1, 0, 0, 10, 255, 0, 0, 0};
  const Bytes to_gateway_9 = {9, 0, 0, 10, 255, 0, 0, 0};
  int sent = 0;
  // The double keeps its settings, so every other request changes the gateway back.
  const auto send = [&](std::chrono::seconds at) {
    now = NetworkChangeLimit::Clock::time_point{} + at;
    platform_->ethernet["gateway"] = sent % 2 == 0 ? "10.0.0.1" : "10.0.0.9";
    const Bytes& payload = sent % 2 == 0 ? to_gateway_9 : to_gateway_1;
    ++sent;
    const size_t before = platform_->applied.size();
    requests.Answer(eth0_.get(), kIPConfig2, 0, payload);
    return platform_->applied.size() > before;
  };
  struct Step {
    int at_seconds;
    bool accepted_by_platform;
    bool reaches_platform;
  };
  const Step steps[] = {
      {0, false, true},  {0, true, true},   {1, true, true},  {2, true, true},   // 1 refused, 3 applied
      {3, true, false},  {30, true, false}, {59, true, false},                   // the window is full
      {60, true, true},  {60, true, false},                                      // the first left it
      {61, true, true},  {62, true, true},  {63, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(sent) + " at " + std::to_string(step.at_seconds) + " s");
    platform_->apply_result = step.accepted_by_platform;
    EXPECT_EQ(send(std::chrono::seconds(step.at_seconds)), step.reaches_platform);
  }
}

TEST(NetworkChangeLimit, WarnsOncePerWindowWhileAtTheLimit) {
  using Decision = NetworkChangeLimit::Decision;
  NetworkChangeLimit::Clock::time_point now{};
  const auto at = [&now](int seconds) { now = NetworkChangeLimit::Clock::time_point{} + std::chrono::seconds(seconds); };
  NetworkChangeLimit limit(1, std::chrono::seconds(10), [&now] { return now; });
  EXPECT_EQ(limit.Ask(), Decision::kApply);
  limit.Applied();
  struct Step {
    int at_seconds;
    Decision decision;
  };
  const Step steps[] = {{1, Decision::kIgnoreAndWarn}, {2, Decision::kIgnore}, {9, Decision::kIgnore},
                        {10, Decision::kApply}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_seconds);
    at(step.at_seconds);
    EXPECT_EQ(limit.Ask(), step.decision);
  }
  limit.Applied();  // at 10
  at(11);
  EXPECT_EQ(limit.Ask(), Decision::kIgnoreAndWarn);  // a new window, a new warning
  at(12);
  EXPECT_EQ(limit.Ask(), Decision::kIgnore);
  // The process's limit of the bus is one object.
  EXPECT_EQ(&NetworkChangeLimit::OfTheBus(), &NetworkChangeLimit::OfTheBus());
}

}  // namespace
