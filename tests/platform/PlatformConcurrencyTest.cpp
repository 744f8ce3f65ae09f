// Ethernet requests from several threads at once (see BoardFixture.h).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"

namespace {

using namespace board_test;

// Thread 0 asks for DHCP and thread 1 for a static address on one shared platform object, with no
// lock in the test, so keeping the two requests apart is left to ApplyEthernetSettings.
TEST_F(BoardTest, ConcurrentEthernetRequestsNeverMixTheirFiles) {
  auto platform = Create();
  const std::string first = "auto eth0\niface eth0 inet dhcp\n";
  const std::string second =
      "auto eth0\niface eth0 inet static\n    address 10.9.8.7\n    netmask 255.255.255.0\n"
      "    gateway 10.9.8.1\n    broadcast 10.9.8.255\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const bool ok = t == 0 ? platform->ApplyEthernetSettings("dhcp", "", "", "", "")
                               : platform->ApplyEthernetSettings("static", "10.9.8.7", "", "10.9.8.1", "10.9.8.255");
        EXPECT_TRUE(ok);
        // The other thread may have written last, so either complete text passes; a blend or a
        // half-written file equals neither.
        const std::string pending = ReadFile(kEthPending);
        EXPECT_TRUE(pending == first || pending == second) << pending;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Two threads times 100 requests.
  EXPECT_EQ(Exits().size(), 200u);
}

}  // namespace
