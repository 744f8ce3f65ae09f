// Turns at the bus: one holder, bounded waits, and a close that ends every wait.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "domain/fieldbus/TurnQueue.h"

using domain::TurnQueue;
using Clock = TurnQueue::Clock;

TEST(TurnQueue, OneHolderAtATimeAndWaitsEndAtTheirDeadline) {
  TurnQueue queue;
  TurnQueue::Turn first = queue.Take(Clock::now());
  ASSERT_TRUE(first);
  EXPECT_FALSE(queue.Take(Clock::now() + std::chrono::milliseconds(50)));

  // Released while another waits: the waiter gets its turn.
  auto waiter = std::async(std::launch::async, [&queue] {
    return static_cast<bool>(queue.Take(Clock::now() + std::chrono::seconds(60)));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.Release();
  EXPECT_TRUE(waiter.get());  // its turn ended with the temporary
  TurnQueue::Turn moved = queue.Take(Clock::now());
  TurnQueue::Turn again = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(again);
}

TEST(TurnQueue, CloseEndsEveryWaitAndRefusesLaterTurns) {
  TurnQueue queue;
  TurnQueue::Turn holder = queue.Take(Clock::now());
  ASSERT_TRUE(holder);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&queue] {
      return static_cast<bool>(queue.Take(Clock::now() + std::chrono::hours(1)));
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.Close();
  for (auto& w : waiters) {
    // Generous: without the close these would wait an hour.
    ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
  EXPECT_TRUE(queue.Closed());
  EXPECT_TRUE(holder);
  holder.Release();
  EXPECT_FALSE(queue.Take(Clock::now() + std::chrono::hours(1)));
}
