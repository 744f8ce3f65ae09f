// What the status LEDs show after an alive message of the box. The full path (carrier,
// bus and port states on the board) runs in the system tests of the box node.
#include <gtest/gtest.h>

#include <vector>

#include "domain/box/BoxHealth.h"

namespace {

using domain::LedWrite;
using platform::IPlatform;

std::vector<std::pair<int, bool>> Writes(const std::vector<LedWrite>& writes) {
  std::vector<std::pair<int, bool>> plain;
  for (const LedWrite& write : writes) {
    plain.emplace_back(write.led, write.on);
  }
  return plain;
}

TEST(BoxHealthTest, HealthyBlinksGreenOffWithRedOffAndFaultyLightsOnlyRed) {
  const domain::HealthLeds healthy = domain::HealthLedsFor(true);
  EXPECT_EQ(Writes(healthy.now), (std::vector<std::pair<int, bool>>{{IPlatform::RED, false}, {IPlatform::GREEN, false}}));
  ASSERT_TRUE(healthy.after_blink);
  EXPECT_EQ(healthy.after_blink->led, IPlatform::GREEN);
  EXPECT_TRUE(healthy.after_blink->on);

  // Green goes off before red comes on; nothing lights green again later.
  const domain::HealthLeds faulty = domain::HealthLedsFor(false);
  EXPECT_EQ(Writes(faulty.now), (std::vector<std::pair<int, bool>>{{IPlatform::GREEN, false}, {IPlatform::RED, true}}));
  EXPECT_FALSE(faulty.after_blink);
}

TEST(BoxHealthTest, MissingServicesAreFaults) {
  // Before set-up has created them, or after the tear-down released them.
  EXPECT_FALSE(domain::IsBoxHealthy(nullptr, nullptr, nullptr));
}

}  // namespace
