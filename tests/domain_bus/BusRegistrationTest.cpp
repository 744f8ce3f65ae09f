// How bus clients hold their registrations and reach objects that may be gone.

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BusTestSupport.h"
#include "FakeOptions.h"
#include "domain/fieldbus/BusRegistration.h"
#include "domain/fieldbus/CanBus.h"
#include "remoteitf/ResourceLink.h"
#include "remoteitf/Exceptions.h"

using testsupport::FakeCanPort;
using bustest::MakeRaw;
using domain::BusRegistration;
using Msg = domain::QuendoFieldBusMessage;

namespace {

// A bus on a fake port whose io_service runs only when a test runs it, so delivery happens on the
// test's own thread. The io_service is declared first and therefore destroyed last, after the port
// that was built on it.
class BusRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::make_shared<FakeCanPort>(io_);
    bus_ = domain::CanBus::Create(std::make_shared<testsupport::FakeOptions>(), port_);
    ASSERT_TRUE(bus_->Start());
  }

  // Counts the messages of device 5 that reach it.
  BusRegistration CountingRegistration(int* count) {
    // The callback keeps the bare pointer, so the counter must live as long as messages can still
    // reach it. The tests declare it before the registration.
    return BusRegistration::ReceiveByID(bus_, 5, [count](Msg) { ++*count; });
  }

  // Delivers one frame from device 5 and runs the io_service until it is handled.
  void ReceiveOne() {
    port_->Deliver(MakeRaw(0x00000005));
    // run() returns when no work is left and the io_service then counts as stopped. Without
    // restart() the second delivery of a test would never be handled.
    io_.restart();
    io_.run();
  }

  boost::asio::io_service io_;
  std::shared_ptr<FakeCanPort> port_;
  std::shared_ptr<domain::CanBus> bus_;
};

}  // namespace

TEST_F(BusRegistrationTest, EveryWayOfLettingGoWithdrawsTheCallbackOnce) {
  const struct Case {
    const char* name;
    // Takes the owning pointer by reference, so that a case can destroy the registration or leave
    // it in place, emptied.
    std::function<void(std::unique_ptr<BusRegistration>&)> let_go;
  } cases[] = {
      {"destroyed", [](std::unique_ptr<BusRegistration>& r) { r.reset(); }},
      {"withdrawn", [](std::unique_ptr<BusRegistration>& r) { r->Withdraw(); }},
      {"withdrawn twice", [](std::unique_ptr<BusRegistration>& r) {
         r->Withdraw();
         r->Withdraw();
       }},
      {"replaced by another", [](std::unique_ptr<BusRegistration>& r) { *r = BusRegistration(); }},
      {"moved into one that is destroyed", [](std::unique_ptr<BusRegistration>& r) {
         BusRegistration taker(std::move(*r));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int count = 0;
    auto registration = std::make_unique<BusRegistration>(CountingRegistration(&count));
    // Shows that the callback is live before it is let go. Otherwise an unchanged count afterwards
    // would prove nothing.
    ReceiveOne();
    ASSERT_EQ(count, 1);
    c.let_go(registration);
    ReceiveOne();
    EXPECT_EQ(count, 1);
    // Null only where the case destroyed the registration; in the others the object remains and
    // must know that it holds nothing.
    if (registration) {
      EXPECT_FALSE(registration->Active());
    }
  }
}

TEST_F(BusRegistrationTest, AMovedRegistrationKeepsItsCallbackUntilTheNewHolderLetsGo) {
  int count = 0;
  BusRegistration holder;
  {
    // Goes out of scope after the move, and its destructor must not withdraw the callback that the
    // holder has taken over.
    BusRegistration first = CountingRegistration(&count);
    holder = std::move(first);
    EXPECT_FALSE(first.Active());
  }
  ReceiveOne();
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(holder.Active());
}

TEST_F(BusRegistrationTest, ARegistrationMayOutliveItsBus) {
  int count = 0;
  BusRegistration registration = CountingRegistration(&count);
  bus_->Stop();
  // Drops the fixture's own reference while the registration still exists, so the withdrawal has
  // to cope with a bus that may be gone.
  bus_.reset();
  EXPECT_NO_THROW(registration.Withdraw());
  EXPECT_FALSE(registration.Active());
}

TEST(BusRegistration, RefusesAMissingBus) {
  EXPECT_THROW(BusRegistration::ReceiveAll(nullptr, [](Msg) {}), std::invalid_argument);
  EXPECT_THROW(BusRegistration::ReceiveByID(nullptr, 5, [](Msg) {}), std::invalid_argument);
}

namespace {

struct Node {
  void Operation(const std::vector<remoteitf::CallParameter>&, remoteitf::CallParameter*) { ++operations; }
  int events = 0;
  int operations = 0;
};

}  // namespace

TEST(ResourceLink, EventsAreDroppedAndOperationsFailOnceTheResourceIsGone) {
  auto link = std::make_shared<remoteitf::ResourceLink<Node>>("The node no longer exists.");
  auto node = std::make_shared<Node>();
  link->Bind(node);
  // The linked call puts the node in front of the event's own arguments: event(2) runs the lambda
  // with step 2 and adds 2 to events.
  auto event = remoteitf::LinkedEvent(link, [](Node& n, int step) { n.events += step; });
  auto operation = remoteitf::LinkedOperation(link, &Node::Operation);

  event(2);
  operation({}, nullptr);
  EXPECT_EQ(node->events, 2);
  EXPECT_EQ(node->operations, 1);

  // The test holds the only owning reference, so this destroys the node only if neither the link
  // nor the two wrappers keep it alive.
  node.reset();
  EXPECT_NO_THROW(event(2));
  try {
    operation({}, nullptr);
    FAIL() << "an operation on a resource that is gone must fail";
  } catch (const remoteitf::NotFound& e) {
    // The text is the one given to the link when it was made; a link made without one uses the
    // default checked in the next test.
    EXPECT_EQ(e.What(), "The node no longer exists.");
  }
}

TEST(ResourceLink, AnUnboundLinkIsGone) {
  auto link = std::make_shared<remoteitf::ResourceLink<Node>>();
  EXPECT_EQ(link->TryLock(), nullptr);
  try {
    link->Lock();
    FAIL() << "an unbound link must fail";
  } catch (const remoteitf::NotFound& e) {
    EXPECT_EQ(e.What(), "The resource no longer exists.");
  }
}

TEST(ResourceLink, IsBoundOnceAndReadWithoutWaitingForTheBinder) {
  auto link = std::make_shared<remoteitf::ResourceLink<Node>>();
  auto first = std::make_shared<Node>();
  // A reader on another thread, as the event loop is while a constructor registers.
  std::thread reader([&link, &first] {
    // Null means not bound yet. The reader polls and never blocks, so it may start before Bind()
    // and must see the node once it is bound.
    while (link->TryLock() == nullptr) {
      std::this_thread::yield();
    }
    EXPECT_EQ(link->TryLock(), first);
  });
  link->Bind(first);
  // The thread refers to locals of this test and has to end before they do.
  reader.join();

  // The second Bind() is refused and must leave the first node in place.
  EXPECT_THROW(link->Bind(std::make_shared<Node>()), remoteitf::InvalidArgument);
  EXPECT_EQ(link->TryLock(), first);
}
