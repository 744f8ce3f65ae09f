#pragma once
// Fixture of the board cases (the platform's and the settings resources' on it). They
// write /etc/network, run ifup/ifdown/date/hwclock/reboot and write the LED files, so
// they only run inside tools/sandbox/run-in-sandbox.sh, whose stand-in commands record
// every call in $OSTREL_SANDBOX_LOG.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "LogCapture.h"
#include "platform/Command.h"
#include "platform/IPlatform.h"

namespace board_test {

namespace fs = boost::filesystem;
using Lines = std::vector<std::string>;

const std::string kDir = "/etc/network/interfaces.d/";
const std::string kEthCfg = kDir + "eth0.cfg";
const std::string kEthPending = kDir + "eth0.cfg.apply";
const std::string kEthTemp = kDir + "eth0.cfg.apply.tmp";
const std::string kCanCfg = kDir + "can0.cfg";
const std::string kCanPending = kDir + "can0.cfg.apply";
const std::string kRedLed = "/sys/class/leds/a20-olinuxino-lime:red:usr/brightness";
const std::string kGreenLed = "/sys/class/leds/a20-olinuxino-lime:green:usr/brightness";
// What the sandbox configures on its eth0 (see tools/sandbox/README.md).
const std::string kSandboxEthCfg =
    "auto eth0\niface eth0 inet static\n    address 192.168.7.2\n    netmask 255.255.255.0\n"
    "    gateway 192.168.7.1\n";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void RunOrFail(const std::vector<std::string>& argv) {
  const int status = platform::command::Run(argv);
  ASSERT_EQ(status, 0) << argv[0] << " " << argv[1];
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("OSTREL_SANDBOX");
    ASSERT_TRUE(sandbox != nullptr && std::string(sandbox) == "1")
        << "these cases change /etc/network and run ifup, date and reboot: "
           "run them through tools/sandbox/run-in-sandbox.sh";
    calls_path_ = std::getenv("OSTREL_SANDBOX_LOG");
    control_dir_ = std::getenv("OSTREL_SANDBOX_CTL");

    // Each case starts from the sandbox's initial state, also when one
    // sandbox runs all of them.
    fs::remove_all("/data/etc");
    for (const std::string& path : {kEthPending, kEthTemp, kCanCfg, kCanPending}) {
      fs::remove(path);
    }
    WriteFile(kEthCfg, kSandboxEthCfg);
    for (fs::directory_iterator it(control_dir_), end; it != end; ++it) {
      fs::remove(it->path());
    }
    ClearCalls();
  }

  platform::IPlatform::Ptr Create() {
    return platform::CreatePlatform([this](generic::ExitStatus status) {
      std::lock_guard<std::mutex> lock(exits_mutex_);
      exits_.push_back(status);
    });
  }

  std::vector<generic::ExitStatus> Exits() {
    std::lock_guard<std::mutex> lock(exits_mutex_);
    return exits_;
  }

  // The stand-ins' call log, one command line per entry.
  Lines Calls() const {
    Lines lines;
    std::ifstream in(calls_path_);
    std::string line;
    while (std::getline(in, line)) {
      lines.push_back(line);
    }
    return lines;
  }
  void ClearCalls() { std::ofstream(calls_path_, std::ios::trunc).close(); }

  // Makes the next calls of a stand-in fail ("exit 3", "signal KILL").
  void Control(const std::string& command, const std::string& action) {
    WriteFile(control_dir_ + "/" + command, action + "\n");
  }

  std::string calls_path_;
  std::string control_dir_;
  LogCapture capture_{"Allwinner"};  // what the board platform logs, from DEBUG up
  std::mutex exits_mutex_;
  std::vector<generic::ExitStatus> exits_;
};

}  // namespace board_test
