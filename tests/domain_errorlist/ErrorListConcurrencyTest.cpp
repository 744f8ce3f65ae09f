// Worker threads read the list (GET, error state, clear) while the event loop stores
// and persists entries.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <thread>

#include "domain/devices/ErrorList.h"
#include "remoteitf/Resource.h"

namespace fs = boost::filesystem;
using domain::ErrorList;

// Failures seen on the worker threads are only counted in an atomic, and the main thread asserts
// that count once the workers are joined.
TEST(ErrorListConcurrencyTest, ReadersSeeConsistentListsWhileEntriesArrive) {
  char pattern[] = "/tmp/errlist-conc.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  auto list = ErrorList::Create("errlist", dir.string(), "9");

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // A new output is needed for each call, since Get rejects one that already holds a result.
        remoteitf::CallParameter out;
        list->Get({}, &out);
        const auto tree = std::make_shared<boost::property_tree::ptree>(remoteitf::TreeOfResult(out));
        std::string previous;
        for (const auto& element : *tree) {
          const std::string date = element.second.get<std::string>("date");
          // Dates come as "2020-01-01 00:00:05", so comparing the strings compares the times;
          // equal neighbours are allowed because entries may share a time.
          if (date < previous || tree->size() > ErrorList::kMaxEntries) {
            ++bad;
          }
          previous = date;
        }
        (void)list->GetErrorState();
      }
    });
  }
  std::thread clearer([&] {
    for (int i = 0; i < 20 && !done; ++i) {
      if (!list->Clear()) {
        ++bad;
      }
      list->ResetErrorState();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto start = boost::posix_time::time_from_string("2020-01-01 00:00:00");
  for (int i = 0; i < 3000; ++i) {
    // Times repeat after 1500 steps, but 1500 % 7 is 2, so step 1500 stores address 2 where step 0
    // stored address 0: a new entry at a known time.
    list->StoreNewError({start + boost::posix_time::seconds(5 * (i % 1500)), static_cast<uint32_t>(i % 7), 1});
    if (i % 100 == 0) {
      list->Persist();
    }
  }
  // Must come before the joins, because the readers loop until they see it.
  done = true;
  for (auto& reader : readers) {
    reader.join();
  }
  clearer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_LE(list->Entries().size(), ErrorList::kMaxEntries);
  fs::remove_all(dir);
}
