// The limit per key: takes beyond it are refused without being counted, a give frees
// exactly one slot, keys do not share their slots, and a give the limit never saw
// taken cannot lend a key more than its limit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/KeyedLimit.h"

namespace {

struct Step {
  char op;  // 't': TryTake, 'g': Give
  const char* key;
  bool taken;  // for 't': the expected answer
};

struct Case {
  const char* name;
  std::size_t limit;
  std::vector<Step> steps;
  std::vector<std::pair<const char*, std::size_t>> held_after;
};

TEST(KeyedLimitTest, TakesAndGives) {
  const Case cases[] = {
      {"up to the limit, then refused", 2,
       {{'t', "a", true}, {'t', "a", true}, {'t', "a", false}, {'t', "a", false}}, {{"a", 2}}},
      {"a give frees one slot", 2,
       {{'t', "a", true}, {'t', "a", true}, {'g', "a", false}, {'t', "a", true}, {'t', "a", false}}, {{"a", 2}}},
      {"keys have their own slots", 1,
       {{'t', "a", true}, {'t', "b", true}, {'t', "a", false}, {'g', "b", false}, {'t', "a", false}},
       {{"a", 1}, {"b", 0}}},
      {"a give of a key holding nothing changes nothing", 1,
       {{'g', "a", false}, {'g', "a", false}, {'t', "a", true}, {'t', "a", false}}, {{"a", 1}}},
      {"more gives than takes leave the key empty", 3,
       {{'t', "a", true}, {'g', "a", false}, {'g', "a", false}, {'t', "a", true}}, {{"a", 1}}},
      {"0 is no limit, still counted", 0,
       {{'t', "a", true}, {'t', "a", true}, {'t', "a", true}, {'g', "a", false}}, {{"a", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::KeyedLimit limit(c.limit);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (step.op == 't') {
        EXPECT_EQ(limit.TryTake(step.key), step.taken);
      } else {
        limit.Give(step.key);
      }
    }
    for (const auto& [key, held] : c.held_after) {
      EXPECT_EQ(limit.Held(key), held) << key;
    }
  }
}

TEST(KeyedLimitTest, SlotsGiveBackWhatTheyHoldOnce) {
  util::KeyedLimit limit(1);
  {
    util::KeyedLimit::Slot first(limit, "a");
    util::KeyedLimit::Slot refused(limit, "a");
    EXPECT_TRUE(first);
    EXPECT_FALSE(refused);
    util::KeyedLimit::Slot moved(std::move(first));
    EXPECT_TRUE(moved);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from slot holds nothing
    EXPECT_EQ(limit.Held("a"), 1u);
  }
  // The refused slot and the moved-from one gave nothing back: a second take works
  // once, not twice.
  EXPECT_EQ(limit.Held("a"), 0u);
  EXPECT_TRUE(limit.TryTake("a"));
  EXPECT_FALSE(limit.TryTake("a"));
}

}  // namespace
