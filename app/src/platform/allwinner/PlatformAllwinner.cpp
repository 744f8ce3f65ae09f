#include "platform/allwinner/PlatformAllwinner.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/Command.h"
#include "platform/allwinner/ClockFormat.h"
#include "platform/allwinner/Ipv4Config.h"
#include "util/Log.h"
#include "util/WholeFile.h"

namespace platform {
namespace allwinner {

namespace fs = boost::filesystem;

namespace {

const char kInterfacesDir[] = "/etc/network/interfaces.d/";
// Sits in the same directory as the pending file, so the rename stays within one filesystem.
// Activation looks only for names ending in .cfg.apply, so a half-written temporary file is not
// picked up.
const char kEthernetTempFile[] = "/etc/network/interfaces.d/eth0.cfg.apply.tmp";
// This name and the CAN one below must stay equal to what EnableNetDeviceConfig builds from the
// directory, the device name and ".cfg.apply"; otherwise a written configuration is never
// activated.
const char kEthernetPendingFile[] = "/etc/network/interfaces.d/eth0.cfg.apply";
const char kCanPendingFile[] = "/etc/network/interfaces.d/can0.cfg.apply";
const char kOldNetworkDir[] = "/data/etc/network";
const char kRedLed[] = "/sys/class/leds/a20-olinuxino-lime:red:usr/brightness";
const char kGreenLed[] = "/sys/class/leds/a20-olinuxino-lime:green:usr/brightness";
const char kDefaultNetmask[] = "255.255.255.0";
// Classical CAN; a value the controller cannot be set to keeps can0 down at every
// start, and then the bitrate can no longer be changed remotely.
const unsigned int kMaxCanBitrate = 1000000;

std::string ErrnoText(int error) { return std::error_code(error, std::system_category()).message(); }

// What a command said, for the end of its failure line: "; output: " and its lines
// joined by " / ", or nothing when it said nothing.
std::string OutputText(const std::string& output) {
  std::string text;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    boost::algorithm::trim(line);
    if (!line.empty()) {
      text += (text.empty() ? "; output: " : " / ") + line;
    }
  }
  return text;
}

// What the shell made of "/data/etc/network/*": the visible entries in
// sorted order, or the pattern itself when nothing matches.
std::vector<std::string> ExpandOldNetworkDir() {
  std::vector<std::string> entries;
  boost::system::error_code ec;
  // The error_code overloads end the loop on an unreadable directory instead of throwing; entries
  // collected up to then are kept.
  for (fs::directory_iterator it(kOldNetworkDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') {
      entries.push_back(it->path().string());
    }
  }
  std::sort(entries.begin(), entries.end());
  if (entries.empty()) {
    entries.push_back(std::string(kOldNetworkDir) + "/*");
  }
  return entries;
}

}  // namespace

// Construction runs the network activation, so this call waits for its commands and throws when a
// pending configuration cannot be activated.
std::shared_ptr<PlatformAllwinner> PlatformAllwinner::Create(ExitCallback exit_callback) {
  return std::shared_ptr<PlatformAllwinner>(new PlatformAllwinner(std::move(exit_callback)));
}

PlatformAllwinner::PlatformAllwinner(ExitCallback exit_callback)
    : PlatformCommon(std::move(exit_callback)), logger_(log4cpp::Category::getInstance("Allwinner")) {
  try {
    // Must run before the two activations: it copies into /etc/network/, which also holds the
    // interfaces.d directory they search for pending files. Its command failures are logged and do
    // not stop construction, whereas a failed eth0 activation throws and can0 is then not tried.
    UpdateSystemConfig();
    EnableNetDeviceConfig("eth0");
    EnableNetDeviceConfig("can0");
  } catch (...) {
    logger_.error(std::string("PlatformAllwinner: Error in enabling new network/can config!"));
    throw std::system_error(0, std::system_category(), "Error in enabling new network/can config");
  }
}

void PlatformAllwinner::UpdateSystemConfig() {
  if (!fs::exists(kOldNetworkDir)) {
    return;
  }
  std::vector<std::string> copy = {"cp", "-a"};
  const std::vector<std::string> sources = ExpandOldNetworkDir();
  copy.insert(copy.end(), sources.begin(), sources.end());
  copy.push_back("/etc/network/");
  int status = command::Run(copy);
  if (command::Failed(status)) {
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "UpdateSystemConfig: Error copying </data/etc/network/*> to </etc/network/>! Exit code: "
                   << command::Code(status));
    return;
  }
  status = command::Run({"sed", "-i", "s#/data/etc#/etc#g", "/etc/network/interfaces"});
  if (command::Failed(status)) {
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "UpdateSystemConfig: Error changing references to </data/etc> in </etc/network/interfaces>! Exit code: "
                   << command::Code(status));
    return;
  }
  status = command::Run({"sed", "-i", "s#/data/etc#/etc#g", "/etc/init.d/networking"});
  if (command::Failed(status)) {
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "UpdateSystemConfig: Error changing references to </data/etc> in </etc/init.d/networking>! Exit code: "
                   << command::Code(status));
    return;
  }
  command::Run({"rm", "-rf", kOldNetworkDir});
}

void PlatformAllwinner::EnableNetDeviceConfig(const std::string& device) {
  OSTREL_LOG(logger_, log4cpp::Priority::INFO, "EnableNetDeviceConfig: Activating config for device " << device);
  const std::string cfg = kInterfacesDir + device + ".cfg";
  const std::string pending = cfg + ".apply";
  if (!fs::exists(pending)) {
    return;
  }
  std::string output;
  int status = command::Run({"ifdown", "-i", cfg, device}, output);
  if (command::Failed(status)) {
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "EnableNetDeviceConfig: Error in bringing down interface "
                   << device << "! Exit code: " << command::Code(status) << OutputText(output));
    throw std::system_error(0, std::system_category(), "ifdown " + device);
  }
  if (!command::Succeeded(status)) {
    // The old file's down commands may fail (earlier CAN files called ifconfig, which
    // the box does not have); the new file takes the link down itself where it must.
    OSTREL_LOG(logger_, log4cpp::Priority::WARN,
               "EnableNetDeviceConfig: Bringing down interface " << device << " failed, going on! Exit code: "
                                                                 << command::Code(status) << OutputText(output));
  } else if (!output.empty()) {
    // Said on the console before it was collected.
    OSTREL_LOG(logger_, log4cpp::Priority::INFO,
               "EnableNetDeviceConfig: Brought down interface " << device << OutputText(output));
  }
  // Put back should the new configuration not come up.
  std::string previous;
  const bool had_previous = util::ReadWholeFile(cfg, previous);
  if (fs::exists(cfg)) {
    OSTREL_DEBUG(logger_, "EnableNetDeviceConfig: Removing old config file!");
    fs::remove(cfg);
  }
  fs::rename(pending, cfg);
  status = command::Run({"ifup", "-i", cfg, device}, output);
  if (!command::Succeeded(status)) {
    // A file that cannot come up must not stay active: networking.service would fail
    // with it at every boot.
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "EnableNetDeviceConfig: Error in bringing up interface "
                   << device << "! Exit code: " << command::Code(status) << OutputText(output));
    RestorePreviousConfig(device, cfg, had_previous ? &previous : nullptr);
    if (command::Failed(status)) {
      throw std::system_error(0, std::system_category(), "ifup " + device);
    }
  } else if (!output.empty()) {
    // Said on the console before it was collected (dhclient's lease, for one).
    OSTREL_LOG(logger_, log4cpp::Priority::INFO,
               "EnableNetDeviceConfig: Brought up interface " << device << OutputText(output));
  }
  fs::remove(pending);
}

void PlatformAllwinner::RestorePreviousConfig(const std::string& device, const std::string& cfg,
                                              const std::string* previous) {
  // ifup records nothing for a device it could not bring up, so only --force makes
  // ifdown undo what the failed file got done (an address, a link that is up).
  std::string output;
  int status = command::Run({"ifdown", "--force", "-i", cfg, device}, output);
  if (!command::Succeeded(status)) {
    OSTREL_LOG(logger_, log4cpp::Priority::WARN,
               "EnableNetDeviceConfig: Taking down the failed configuration of "
                   << device << " failed! Exit code: " << command::Code(status) << OutputText(output));
  }
  if (previous == nullptr) {
    boost::system::error_code ec;
    fs::remove(cfg, ec);
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "EnableNetDeviceConfig: Removed the new configuration of " << device << "; it had none before");
    return;
  }
  {
    std::ofstream file(cfg, std::ios::out | std::ios::binary | std::ios::trunc);
    file << *previous;
    file.close();
    if (file.fail()) {
      // Better no file than a truncated one that the next boot would use.
      boost::system::error_code ec;
      fs::remove(cfg, ec);
      OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
                 "EnableNetDeviceConfig: Could not put back the previous configuration of " << device << "!");
      return;
    }
  }
  OSTREL_LOG(logger_, log4cpp::Priority::WARN,
             "EnableNetDeviceConfig: Put back the previous configuration of " << device);
  status = command::Run({"ifup", "-i", cfg, device}, output);
  if (!command::Succeeded(status)) {
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "EnableNetDeviceConfig: Error in bringing up the previous configuration of "
                   << device << "! Exit code: " << command::Code(status) << OutputText(output));
  }
}

bool PlatformAllwinner::ApplyEthernetSettings(std::string type, std::string ip, std::string subnet,
                                              std::string gateway, std::string broadcast) {
  util::ScopeTrace trace(logger_, "ApplyEthernetSettings");
  OSTREL_LOG(logger_, log4cpp::Priority::INFO,
             "ApplyEthernetSettings: Setting type=<" << type << ">, ip=<" << ip << ">, subnet=<" << subnet << ">, gw=<"
                                                     << gateway << ">, broadcast=<" << broadcast << ">");
  // Settings that would leave the box unreachable are refused before anything is
  // written. Malformed values keep their own handling below.
  if (boost::iequals(type, "static") && IsIpv4Address(ip)) {
    const std::string problem = StaticConfigProblem(ip, IsIpv4Address(subnet) ? subnet : kDefaultNetmask, gateway);
    if (!problem.empty()) {
      OSTREL_LOG(logger_, log4cpp::Priority::ERROR, "ApplyEthernetSettings: Refusing settings: " << problem);
      return false;
    }
  }
  bool result = false;
  bool written = false;
  {
    // Two requests at once would otherwise interleave in the same temporary file.
    std::lock_guard<std::mutex> lock(config_mutex_);
    std::ofstream file(kEthernetTempFile, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
      const int err = errno;  // before the line is built
      OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
                 "ApplyEthernetSettingsFailed to open new configuration file for writing: " << ErrnoText(err));
      return false;
    }
    if (boost::iequals(type, "disable")) {
      file << "# Empty file to disable interface!\n";
      file.close();
      OSTREL_DEBUG(logger_, "ApplyEthernetSettings Disabling ethernet interface! ");
      result = true;
    } else {
      file << "auto eth0\n";
      if (boost::iequals(type, "dhcp")) {
        file << "iface eth0 inet dhcp\n";
        result = true;
      } else if (boost::iequals(type, "static")) {
        file << "iface eth0 inet static\n";
        if (!IsIpv4Address(ip)) {
          const int err = errno;  // before the line is built
          OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
                     "ApplyEthernetSettings Could not extract IP address! " << ErrnoText(err));
        } else {
          file << "    address " << ip << "\n";
          if (IsIpv4Address(subnet)) {
            file << "    netmask " << subnet << "\n";
          } else {
            OSTREL_DEBUG(logger_,
                         "ApplyEthernetSettings Could not extract netmask, Applying defaul value 255.255.255.0!");
            file << "    netmask " << kDefaultNetmask << "\n";
          }
          // 0.0.0.0 is how the field bus says "no gateway".
          if (IsIpv4Address(gateway) && !IsUnspecifiedAddress(gateway)) {
            file << "    gateway " << gateway << "\n";
          }
          if (IsIpv4Address(broadcast)) {
            file << "    broadcast " << broadcast << "\n";
          }
          result = true;
        }
      } else {
        logger_.error(std::string("ApplyEthernetSettings: Invalid type specified!"));
      }
      file.close();
    }
    if (result) {
      // A full disk shows only now, when the buffer is flushed: such a file
      // must never become the pending configuration.
      if (file.fail()) {
        logger_.error(std::string("ApplyEthernetSettings: Failed to write new configuration file!"));
        result = false;
      } else {
        OSTREL_DEBUG(logger_, "ApplyEthernetSettings: Ethernet config is good, renaming prepared file");
        fs::rename(kEthernetTempFile, kEthernetPendingFile);
        logger_.info(std::string("ApplyEthernetSettings: Ethernet config file created, requesting restart"));
        written = true;
      }
    }
  }
  if (written) {
    RequestExit(generic::RESTART);
  }
  return result;
}

bool PlatformAllwinner::ApplyCanbusSettings(unsigned int bitrate) {
  util::ScopeTrace trace(logger_, "ApplyCanbusSettings");
  if (bitrate == 0 || bitrate > kMaxCanBitrate) {
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR, "ApplyCanbusSettings: Invalid bitrate value: " << bitrate);
    return false;
  }
  OSTREL_DEBUG(logger_, "ApplyCanbusSettings: BITRATE VALUE: " << bitrate << "\n\n");
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    std::ofstream file(kCanPendingFile, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
      const int err = errno;  // before the line is built
      OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
                 "ApplyCanbusSettingsFailed to open new configuration file for writing: " << ErrnoText(err));
      return false;
    }
    // Only ip of iproute2, which the package depends on. The bitrate can be set only
    // while the link is down, and an older file may have left it up (its down command
    // was ifconfig, which the box does not have): pre-up takes it down first.
    file << "auto can0\n"
         << "iface can0 inet manual\n"
         << "pre-up /sbin/ip link set $IFACE down\n"
         << "pre-up /sbin/ip link set $IFACE type can bitrate " << bitrate << " restart-ms 1000\n"
         << "up /sbin/ip link set $IFACE up txqueuelen 1000\n"
         << "down /sbin/ip link set $IFACE down\n";
    file.close();
    if (file.fail()) {
      // A truncated file would be activated at the next start: drop it instead.
      logger_.error(std::string("ApplyCanbusSettings: Failed to write new configuration file!"));
      boost::system::error_code ec;
      fs::remove(kCanPendingFile, ec);
      return false;
    }
  }
  RequestExit(generic::RESTART);
  return true;
}

bool PlatformAllwinner::ApplyDateTimeSettings(std::string date, std::string time) {
  OSTREL_DEBUG(logger_, "ApplyDateTimeSettings: ENTER");
  if (date.empty() && time.empty()) {
    OSTREL_DEBUG(logger_, "ApplyDateTimeSettings: No date or time to be set!");
    return false;
  }
  if (!date.empty() && !IsValidDate(date)) {
    OSTREL_DEBUG(logger_, "ApplyDateTimeSettings: Bad date value passed: " << date);
    return false;
  }
  if (!time.empty() && !IsValidTime(time)) {
    OSTREL_DEBUG(logger_, "ApplyDateTimeSettings: Bad time value passed: " << time);
    return false;
  }

  std::lock_guard<std::mutex> lock(config_mutex_);
  if (!date.empty()) {
    const int status = command::Run({"date", "--set=" + date});
    if (!command::Succeeded(status)) {
      OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
                 "ApplyDateTimeSettings: Failed to set system date! Error code: " << command::Code(status));
      return false;
    }
  }
  if (!time.empty()) {
    const int status = command::Run({"date", "--set=" + time});
    if (!command::Succeeded(status)) {
      OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
                 "ApplyDateTimeSettings: Failed to set system time! Error code: " << command::Code(status));
      return false;
    }
  }
  const int status = command::Run({"hwclock", "--systohc"});
  if (!command::Succeeded(status)) {
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "ApplyDateTimeSettings: Failed to sync the hardware clock! Error code: " << command::Code(status));
    return false;
  }
  return true;
}

void PlatformAllwinner::LedSet(StatusLed led, bool on) {
  // Every value other than RED selects the green LED. A brightness file that cannot be opened is
  // ignored, so a missing LED does not disturb the caller.
  std::ofstream file(led == RED ? kRedLed : kGreenLed, std::ios::out | std::ios::trunc);
  if (file.is_open()) {
    file << (on ? "255" : "0");
  }
}

// True means that the command did not fail, not that the box has already gone down.
bool PlatformAllwinner::Reboot() { return !command::Failed(command::Run({"reboot"})); }

}  // namespace allwinner
}  // namespace platform
