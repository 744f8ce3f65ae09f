// The bus's callback tables: uuid order, and callbacks that add or remove
// (themselves or others) while a walk runs.

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/fieldbus/CallbackTable.h"

namespace {

using domain::CallbackTable;
using domain::QuendoFieldBusMessage;

boost::uuids::uuid Id(unsigned char n) {
  boost::uuids::uuid id{};
  id.data[15] = n;
  return id;
}

// Three callbacks 1, 2, 3 (their uuids in that order); the one numbered `actor` also
// does `act` on its first call. Two walks; each call is recorded by number.
struct Case {
  const char* name;
  int actor;
  std::function<void(CallbackTable&, std::vector<int>&)> act;
  std::vector<int> first_walk;
  std::vector<int> second_walk;
};

TEST(CallbackTable, WalksInUuidOrderWhileCallbacksAddAndRemove) {
  const auto remove = [](unsigned char n) {
    return [n](CallbackTable& table, std::vector<int>&) { EXPECT_TRUE(table.Remove(Id(n))); };
  };
  const Case cases[] = {
      {"nothing changes", 0, nullptr, {1, 2, 3}, {1, 2, 3}},
      {"a callback removes itself", 2, remove(2), {1, 2, 3}, {1, 3}},
      {"the last removes itself", 3, remove(3), {1, 2, 3}, {1, 2}},
      {"a callback removes a later one", 1, remove(3), {1, 2}, {1, 2}},
      {"a callback removes an earlier one", 3, remove(1), {1, 2, 3}, {2, 3}},
      {"a callback removes itself and the next", 2,
       [remove](CallbackTable& table, std::vector<int>& calls) {
         remove(2)(table, calls);
         remove(3)(table, calls);
       },
       {1, 2},
       {1}},
      {"a callback adds one", 1,
       [](CallbackTable& table, std::vector<int>& calls) {
         table.Add(Id(4), [&calls](const QuendoFieldBusMessage&) { calls.push_back(4); });
       },
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
      {"a callback adds one that sorts before it", 2,
       [](CallbackTable& table, std::vector<int>& calls) {
         table.Add(Id(0), [&calls](const QuendoFieldBusMessage&) { calls.push_back(0); });
       },
       {1, 2, 3},
       {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackTable table;
    std::vector<int> calls;
    bool acted = false;
    for (int n = 1; n <= 3; ++n) {
      table.Add(Id(static_cast<unsigned char>(n)), [&, n](const QuendoFieldBusMessage&) {
        calls.push_back(n);
        if (n == c.actor && !acted) {
          acted = true;
          c.act(table, calls);
        }
      });
    }
    table.Walk(QuendoFieldBusMessage(), [](const boost::uuids::uuid&) {});
    EXPECT_EQ(calls, c.first_walk);
    calls.clear();
    table.Walk(QuendoFieldBusMessage(), [](const boost::uuids::uuid&) {});
    EXPECT_EQ(calls, c.second_walk);
  }
}

TEST(CallbackTable, RemovesOnlyWhatItHoldsAndSurvivesAThrowingCallback) {
  CallbackTable table;
  EXPECT_FALSE(table.Remove(Id(1)));
  table.Add(Id(1), [](const QuendoFieldBusMessage&) { throw std::runtime_error("callback broke"); });
  std::vector<std::string> logged;
  EXPECT_THROW(table.Walk(QuendoFieldBusMessage(), [&logged](const boost::uuids::uuid&) { logged.push_back("1"); }),
               std::runtime_error);
  EXPECT_EQ(logged.size(), 1u);
  // The walk ended by the exception is over: a removal now frees at once, and an
  // empty table walks without calls.
  EXPECT_TRUE(table.Remove(Id(1)));
  EXPECT_FALSE(table.Remove(Id(1)));
  EXPECT_EQ(table.Size(), 0u);
  table.Walk(QuendoFieldBusMessage(), [&logged](const boost::uuids::uuid&) { logged.push_back("again"); });
  EXPECT_EQ(logged.size(), 1u);
}

}  // namespace
