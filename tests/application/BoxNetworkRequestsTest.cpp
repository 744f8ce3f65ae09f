// The box's answers to the network requests against a platform double: what the
// board cannot show (no IPv4 address, a platform that refuses the settings) and
// which settings a set request writes. The answers on the real bus are in
// tests/system/test_box_node.py.
#include <gtest/gtest.h>
#include <log4cpp/Category.hh>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "application/BoxNetworkRequests.h"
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
  const BoxNetworkRequests requests_{log4cpp::Category::getInstance("Application")};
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

}  // namespace
