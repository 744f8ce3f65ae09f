// Which exchange a response answers: late answers of abandoned exchanges against the
// running one.

#include <gtest/gtest.h>

#include <vector>

#include "domain/fieldbus/ExchangeMatcher.h"

using domain::ExchangeMatcher;
using Msg = domain::QuendoFieldBusMessage;
using Owner = ExchangeMatcher::Owner;
using Clock = ExchangeMatcher::Clock;

namespace {

// The three values that decide which request an answer fits. The tables fill them by position, so
// {5, 0x20, 1} is device 5, identifier 0x20, loop 1; reordering the members would change what the
// cases mean.
struct Object {
  unsigned char device;
  unsigned short identifier;
  unsigned char loop;
};

// Builds requests and answers alike, without setting a payload. The setters' results are dropped
// here, and a setter that refuses a value leaves the message as it was, so callers must stay
// within device 127, identifier 16382 and loop 3.
Msg Frame(const Object& o, Msg::Direction direction) {
  Msg m;
  m.SetIDType(Msg::PROCESS_DATA_OBJECT);
  m.SetIdentifier(o.identifier);
  m.SetControlLoop(o.loop);
  m.SetDeviceID(o.device);
  m.SetDirection(direction);
  return m;
}

}  // namespace

TEST(ExchangeMatcher, AttributesEachResponseToOneExchange) {
  // One clock reading serves both the table and the Attribute call, so a request expected until
  // earlier is overdue by a millisecond however slowly the test runs.
  const Clock::time_point now = Clock::now();
  const Clock::time_point later = now + std::chrono::seconds(5);
  const Clock::time_point earlier = now - std::chrono::milliseconds(1);
  struct Abandoned {
    Object request;
    Clock::time_point expected_until;
  };
  struct Case {
    const char* name;
    std::vector<Abandoned> abandoned;  // oldest first
    bool running;
    // Not used when running is false; that case passes {}.
    Object running_request;
    Msg message;
    Owner owner;
    // Shows which entry paid for the answer: an answer given to an abandoned request uses up that
    // entry, while one given to the running request leaves the unexpired entries waiting.
    std::size_t abandoned_left;
  } cases[] = {
      {"the running request's answer", {}, true, {5, 0x20, 1}, Frame({5, 0x20, 1}, Msg::RESPONSE), Owner::RUNNING, 0},
      {"another loop when nothing is abandoned", {}, true, {5, 0x20, 1}, Frame({5, 0x20, 2}, Msg::RESPONSE),
       Owner::RUNNING, 0},
      {"a request is no answer", {}, true, {5, 0x20, 1}, Frame({5, 0x20, 1}, Msg::REQUEST), Owner::NONE, 0},
      {"another object", {}, true, {5, 0x20, 1}, Frame({5, 0x21, 1}, Msg::RESPONSE), Owner::NONE, 0},
      {"another device", {}, true, {5, 0x20, 1}, Frame({6, 0x20, 1}, Msg::RESPONSE), Owner::NONE, 0},
      {"late answer of another loop's request", {{{5, 0x20, 0}, later}}, true, {5, 0x20, 1},
       Frame({5, 0x20, 0}, Msg::RESPONSE), Owner::ABANDONED, 0},
      // A retry of the unanswered request takes the late answer; the abandoned request
      // stays for the second one.
      {"a retry takes the late answer of the request it repeats", {{{5, 0x20, 1}, later}}, true, {5, 0x20, 1},
       Frame({5, 0x20, 1}, Msg::RESPONSE), Owner::RUNNING, 1},
      {"a retry takes a late answer on another loop", {{{5, 0x20, 1}, later}}, true, {5, 0x20, 1},
       Frame({5, 0x20, 2}, Msg::RESPONSE), Owner::RUNNING, 1},
      {"a retry leaves the late answer of another loop's request to it", {{{5, 0x20, 0}, later}, {{5, 0x20, 1}, later}},
       true, {5, 0x20, 1}, Frame({5, 0x20, 0}, Msg::RESPONSE), Owner::ABANDONED, 1},
      {"an older request of another loop comes before the retry's", {{{5, 0x20, 0}, later}, {{5, 0x20, 1}, later}},
       true, {5, 0x20, 1}, Frame({5, 0x20, 2}, Msg::RESPONSE), Owner::ABANDONED, 1},
      {"own loop beats an abandoned request on another loop", {{{5, 0x20, 0}, later}}, true, {5, 0x20, 1},
       Frame({5, 0x20, 1}, Msg::RESPONSE), Owner::RUNNING, 1},
      {"a third loop goes to the oldest request of the object", {{{5, 0x20, 0}, later}}, true, {5, 0x20, 1},
       Frame({5, 0x20, 2}, Msg::RESPONSE), Owner::ABANDONED, 0},
      {"the oldest of two abandoned requests", {{{5, 0x20, 0}, later}, {{5, 0x20, 3}, later}}, true, {5, 0x20, 1},
       Frame({5, 0x20, 2}, Msg::RESPONSE), Owner::ABANDONED, 1},
      {"abandoned requests of other devices and objects do not count",
       {{{6, 0x20, 0}, later}, {{5, 0x21, 0}, later}}, true, {5, 0x20, 1}, Frame({5, 0x20, 0}, Msg::RESPONSE),
       Owner::RUNNING, 2},
      {"late answer while no exchange runs", {{{5, 0x20, 0}, later}}, false, {}, Frame({5, 0x20, 0}, Msg::RESPONSE),
       Owner::ABANDONED, 0},
      {"an expired request waits no longer", {{{5, 0x20, 0}, earlier}}, true, {5, 0x20, 1},
       Frame({5, 0x20, 0}, Msg::RESPONSE), Owner::RUNNING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeMatcher matcher;
    for (const auto& a : c.abandoned) {
      // Abandon names no request and acts on the one just begun, so the two calls go in pairs, in
      // table order, before the running request begins.
      matcher.Begin(Frame(a.request, Msg::REQUEST));
      matcher.Abandon(a.expected_until);
    }
    if (c.running) {
      matcher.Begin(Frame(c.running_request, Msg::REQUEST));
    }
    // Must come before the count below, because attributing changes it. With loops 0 and 1
    // abandoned, loop 1 running and an answer on loop 2, no loop matches, so the oldest request of
    // the object, loop 0, takes it and one entry is left.
    EXPECT_EQ(matcher.Attribute(c.message, now), c.owner);
    EXPECT_EQ(matcher.Abandoned(), c.abandoned_left);
    // Attributing an answer does not finish the exchange; the caller still has to call End.
    EXPECT_EQ(matcher.Running(), c.running);
  }
}

TEST(ExchangeMatcher, OnlyUnansweredRequestsAreAwaitedAndOnlyUpToALimit) {
  const Clock::time_point later = Clock::now() + std::chrono::seconds(5);
  ExchangeMatcher matcher;
  matcher.Begin(Frame({5, 0x20, 0}, Msg::REQUEST));
  // An exchange closed with End leaves nothing to wait for, unlike one closed with Abandon.
  matcher.End();
  EXPECT_FALSE(matcher.Running());
  EXPECT_EQ(matcher.Abandoned(), 0u);

  // The <= makes one request more than the limit. The identifiers count up from 0, so the checks
  // below can tell which entry was dropped.
  for (std::size_t i = 0; i <= ExchangeMatcher::kMaxAbandoned; ++i) {
    matcher.Begin(Frame({5, static_cast<unsigned short>(i), 0}, Msg::REQUEST));
    matcher.Abandon(later);
  }
  EXPECT_EQ(matcher.Abandoned(), ExchangeMatcher::kMaxAbandoned);
  // The oldest went first.
  EXPECT_EQ(matcher.Attribute(Frame({5, 0, 0}, Msg::RESPONSE), Clock::now()), Owner::NONE);
  // Nothing is running here, so an answer has to match a waiting entry or gets NONE. Identifier 0
  // was pushed out by the last Abandon, and identifier 1 is now the oldest.
  EXPECT_EQ(matcher.Attribute(Frame({5, 1, 0}, Msg::RESPONSE), Clock::now()), Owner::ABANDONED);
}

TEST(ExchangeMatcher, ARetryTakesOneAnswerAndTheAbandonedRequestTheOther) {
  const Clock::time_point now = Clock::now();
  const Object object{9, 0x300, 0};
  ExchangeMatcher matcher;
  matcher.Begin(Frame(object, Msg::REQUEST));
  matcher.Abandon(now + std::chrono::seconds(5));
  matcher.Begin(Frame(object, Msg::REQUEST));
  // Both requests fit this answer exactly, and the running one wins although the other is older.
  // The abandoned entry stays for the second answer.
  EXPECT_EQ(matcher.Attribute(Frame(object, Msg::RESPONSE), now), Owner::RUNNING);
  matcher.End();
  // The device answered both requests: the second answer reaches no later exchange.
  matcher.Begin(Frame({9, 0x300, 1}, Msg::REQUEST));
  // The running request is now on loop 1. The answer on loop 0 matches the abandoned request
  // exactly, and that beats the looser match on device and identifier alone.
  EXPECT_EQ(matcher.Attribute(Frame(object, Msg::RESPONSE), now), Owner::ABANDONED);
  EXPECT_EQ(matcher.Abandoned(), 0u);
}
