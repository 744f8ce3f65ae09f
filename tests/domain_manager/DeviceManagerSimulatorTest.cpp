// The device manager on an emulated CAN bus with the bus service and the SocketCAN
// stand-in port, against simulated devices in their own process.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "FakeOptions.h"
#include "ManagerTestSupport.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/devices/Device.h"
#include "domain/devices/DeviceManager.h"
#include "platform/can/EmulatedCanIO.h"

// Runs the device manager end to end. The simulator process and the port are given the same bus
// directory, through which alive messages, polls and answers pass. The bus hands what arrives to
// the manager, and the test pumps the io_service until the device tree shows it. The test goes
// from discovery over the listed properties to the polled loop values, and ends with the step from
// NEW to CONNECTED that saving brings.
extern char** environ;

namespace {

using boost::property_tree::ptree;
using remoteitf::CallParameter;
using remoteitf::IResource;

// The simulator, started from an argument vector and ended by its pid.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) {
      // The pointers go into the strings of argv, which was taken by value and so lives until the
      // constructor ends, longer than posix_spawn needs them.
      args.push_back(&arg[0]);
    }
    // posix_spawn finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno. Since a constructor that
    // throws gets no destructor call, kill() is never reached with the initial -1, which would
    // address every process it may signal.
    if (rc != 0) {
      throw std::runtime_error("cannot start the simulator");
    }
  }
  ~Simulator() {
    ::kill(pid_, SIGTERM);
    // The wait reaps the child, so the simulator has ended before the scratch directory, declared
    // earlier in the test, is destroyed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

ptree Get(const IResource::Ptr& node) {
  std::vector<CallParameter> params(1);
  params[0].type = CallParameter::REQUEST_PARAMETERS;
  params[0].data = std::make_shared<ptree>();
  CallParameter out;
  node->Get(params, &out);
  return remoteitf::TreeOfResult(out);
}

TEST(DeviceManagerSimulatorTest, DiscoversAndPollsSimulatedDevices) {
  mgrtest::ScratchDir dir;
  const std::string bus_dir = dir.Path("bus");
  boost::asio::io_service io;
  auto port = platform::EmulatedCanIO::Create(bus_dir, io);
  auto bus = domain::CanBus::Create(std::make_shared<testsupport::FakeOptions>(), port);
  ASSERT_TRUE(bus->Start());
  mgrtest::Saver saver(dir.Path("ostrel_pstore.xml"));
  auto manager = domain::DeviceManager::Create("devicemanager", saver.Trigger(), bus, io,
                                               std::make_shared<testsupport::FakeLogClient>(), dir.Path("errlist"));
  saver.Attach(manager);

  Simulator simulator({OSTREL_DEVSIM_PATH, "--bus-dir", bus_dir, "--alive-period", "300", "--device",
                       "addr=4,loops=2,version=2.13", "--device", "addr=9,loops=1,vendor=3,type=7"});

  const IResource::Ptr devices = manager->GetChildByID("devices");
  auto listed = [&] {
    std::vector<std::string> ids;
    for (const auto& element : Get(devices)) {
      ids.push_back(element.second.get<std::string>("id"));
    }
    return ids;
  };
  // Three entries are the built-in device 0 and the two simulated addresses.
  ASSERT_TRUE(mgrtest::RunUntil(io, [&] { return listed().size() == 3; }));
  EXPECT_EQ(listed(), (std::vector<std::string>{"0", "4", "9"}));
  std::map<std::string, ptree> view;
  for (const auto& element : Get(devices)) {
    view[element.second.get<std::string>("id")] = element.second;
  }
  EXPECT_EQ(view["4"].get<std::string>("state"), "NEW");
  EXPECT_EQ(view["4"].get<std::string>("software-version"), "2.13");
  EXPECT_EQ(view["4"].get<std::string>("num-control-loops"), "2");
  EXPECT_EQ(view["4"].count("temperature"), 1u);
  EXPECT_EQ(view["9"].get<std::string>("vendor-id"), "3");
  EXPECT_EQ(view["9"].count("temperature"), 0u);

  // The polling fills the loops' caches with the devices' answers.
  const IResource::Ptr loop = devices->GetChildByID("4")->GetChildByID("cloops")->GetChildByID("1");
  ASSERT_TRUE(
      mgrtest::RunUntil(io, [&] { return Get(loop).get<std::string>("timestamp") != "not-a-date-time"; }));
  EXPECT_EQ(Get(loop).get<std::string>("RTemp_Exist"), "1");

  // Saving makes the discovered devices known, which moves device 4 from NEW to CONNECTED.
  manager->Save();
  EXPECT_EQ(std::dynamic_pointer_cast<domain::Device>(devices->GetChildByID("4"))->GetState(),
            domain::Device::CONNECTED);

  // The manager lets go of the bus before the bus is stopped.
  manager.reset();
  EXPECT_TRUE(bus->Stop());
}

}  // namespace
