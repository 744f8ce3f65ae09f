// Texts that look like slips but are what the box has always written: whatever reads
// its logs matches them as they are, so a tidy-up must leave them alone.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "LogCapture.h"
#include "ManagerTestSupport.h"
#include "domain/devices/Device.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/DeviceManager.h"
#include "domain/fieldbus/CanBus.h"

namespace {

class RequiredTextsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager.reset();
    mgrtest::Drain(io);
  }

  // A manager that knows device 5, alive and with the default timeout of 30 seconds.
  void FreshManagerWithDevice5() {
    manager.reset();
    mgrtest::Drain(io);
    manager = domain::DeviceManager::Create("devicemanager", saver.Trigger(), bus, io, log_client,
                                            dir.Path("errlist"));
    bus->Deliver(mgrtest::Alive(5, 1));
    mgrtest::Drain(io);
  }
  domain::Device::Ptr Device5() {
    return std::dynamic_pointer_cast<domain::Device>(manager->GetChildByID("devices")->GetChildByID("5"));
  }

  // Destruction order matters: the manager first, the io_service last.
  boost::asio::io_service io;
  mgrtest::ScratchDir dir;
  std::shared_ptr<testsupport::FakeFieldBus> bus = std::make_shared<testsupport::FakeFieldBus>(io);
  std::shared_ptr<testsupport::FakeLogClient> log_client = std::make_shared<testsupport::FakeLogClient>();
  mgrtest::Saver saver{dir.Path("ostrel_pstore.xml")};
  domain::DeviceManager::Ptr manager;
};

}  // namespace

TEST_F(RequiredTextsTest, StayAsTheyAre) {
  const auto reset_deadline = [this] {
    Device5()->ResetDeadlineInSeconds(0);
    mgrtest::Drain(io);  // the restarted timer cancels the wait before
  };
  struct Case {
    const char* trigger;
    std::string category;
    std::string priority;
    std::string text;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"the manager is destroyed", "DeviceManager", "INFO", "Destroyng devicemanager",
       [this] {
         manager.reset();
         mgrtest::Drain(io);
       }},
      {"a bus without options", "CanBus", "ERROR", "Invalid pointer to ProgrammOptions!",
       [] { EXPECT_THROW(domain::CanBus::Create(nullptr, nullptr), std::invalid_argument); }},
      {"a device list is made", "DeviceList", "DEBUG", "DeviceList:  ENTER", [] { domain::DeviceList::Create("x"); }},
      {"a device list is made", "DeviceList", "DEBUG", "DeviceList:  EXIT", [] { domain::DeviceList::Create("x"); }},
      {"the quick-info poll", "DeviceManager", "DEBUG", " Reading quickinfos for all devices",
       [this] { manager->OnReadQuickinfo(boost::system::error_code()); }},
      {"a deadline is reset", "Device-5", "DEBUG", "ResetDeadlineInSeconds  ENTRY", reset_deadline},
      {"a deadline is reset", "Device-5", "DEBUG",
       "ResetDeadlineInSecondsResetting the deadline timer to 30 seconds from now.", reset_deadline},
      {"a deadline is reset", "Device-5", "DEBUG",
       std::string(" TIMEOUT has ec ") + std::strerror(ECANCELED) + " " + std::to_string(ECANCELED), reset_deadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + ": " + c.text);
    FreshManagerWithDevice5();
    LogCapture log(c.category);
    c.run();
    EXPECT_TRUE(log.Has(c.priority, c.text));
  }
}
