// The drain before a restart: answers being made go out, later requests are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "restapi/RequestsInFlight.h"

using restapi::RequestsInFlight;
using namespace std::chrono_literals;

TEST(RequestsInFlight, DrainWaitsForTheRequestsInsideAndRefusesLaterOnes) {
  RequestsInFlight flight;
  EXPECT_TRUE(flight.Drain(0ms)) << "nothing inside: drained at once";

  RequestsInFlight restarting;
  std::promise<void> entered;
  std::promise<void> finish;
  std::thread worker([&] {
    const RequestsInFlight::Stay stay = restarting.Enter();
    EXPECT_TRUE(stay);
    entered.set_value();
    finish.get_future().wait();  // still writing its answer
  });
  entered.get_future().wait();

  auto drained = std::async(std::launch::async, [&] { return restarting.Drain(10s); });
  // The drain has begun once a new request is refused.
  while (restarting.Enter()) {
    std::this_thread::yield();
  }
  EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout) << "must wait for the answer being written";
  finish.set_value();
  EXPECT_TRUE(drained.get());
  worker.join();
  EXPECT_FALSE(restarting.Enter());
}

TEST(RequestsInFlight, DrainGivesUpAfterItsLimit) {
  RequestsInFlight flight;
  const RequestsInFlight::Stay stay = flight.Enter();
  ASSERT_TRUE(stay);
  EXPECT_FALSE(flight.Drain(20ms));
}
