// Board services against a real, sandboxed system (see BoardFixture.h).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "BoardFixture.h"

namespace {

using namespace board_test;

// ---------------------------------------------------------------- Ethernet

TEST_F(BoardTest, ApplyEthernetSettingsWritesPendingFileOrRejects) {
  struct Case {
    std::string name;
    std::string type, ip, subnet, gateway, broadcast;
    bool accepted;
    std::string text;  // of the pending file when accepted, else of the temporary file
  };
  const Case cases[] = {
      {"dhcp in any case", "DHCP", "", "", "", "", true, "auto eth0\niface eth0 inet dhcp\n"},
      {"static, all values", "Static", "10.1.2.3", "255.255.0.0", "10.1.0.1", "10.1.255.255", true,
       "auto eth0\niface eth0 inet static\n    address 10.1.2.3\n    netmask 255.255.0.0\n"
       "    gateway 10.1.0.1\n    broadcast 10.1.255.255\n"},
      {"static, only the address", "static", "10.1.2.3", "", "", "", true,
       "auto eth0\niface eth0 inet static\n    address 10.1.2.3\n    netmask 255.255.255.0\n"},
      {"static, invalid optional values", "static", "10.1.2.3", "255.255.0", "10.1.0.300", "x\nup reboot", true,
       "auto eth0\niface eth0 inet static\n    address 10.1.2.3\n    netmask 255.255.255.0\n"},
      {"disable", "Disable", "10.1.2.3", "", "", "", true, "# Empty file to disable interface!\n"},
      {"unknown type", "disabled", "", "", "", "", false, "auto eth0\n"},
      {"empty type", "", "", "", "", "", false, "auto eth0\n"},
      {"invalid address", "static", "300.1.1.1", "255.255.255.0", "", "", false,
       "auto eth0\niface eth0 inet static\n"},
      {"address with a second line", "static", "10.1.2.3\nup reboot", "", "", "", false,
       "auto eth0\niface eth0 inet static\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before Create(): construction activates a pending file it finds, and a
    // rejected row leaves its temporary file behind, which would spoil the checks of the next row.
    fs::remove(kEthPending);
    fs::remove(kEthTemp);
    auto platform = Create();
    // The list of requested exits can hold entries from earlier rows, so each row compares against
    // its own starting size.
    const size_t exits_before = Exits().size();

    EXPECT_EQ(platform->ApplyEthernetSettings(c.type, c.ip, c.subnet, c.gateway, c.broadcast), c.accepted);

    // Acceptance means the complete text stands under the pending name, the temporary name is gone
    // and exactly one RESTART was asked for. The settings themselves take effect only when a later
    // construction activates the file.
    if (c.accepted) {
      EXPECT_EQ(ReadFile(kEthPending), c.text);
      EXPECT_FALSE(fs::exists(kEthTemp));
      EXPECT_EQ(Exits().size(), exits_before + 1);
      EXPECT_EQ(Exits().back(), generic::RESTART);
    } else {
      // The partial text may stay under the temporary name, but must not reach the pending name,
      // because start-up activates whatever it finds there.
      EXPECT_FALSE(fs::exists(kEthPending));
      EXPECT_EQ(ReadFile(kEthTemp), c.text);
      EXPECT_EQ(Exits().size(), exits_before);
    }
    // Only the pending file is ever written, never the active one.
    EXPECT_EQ(ReadFile(kEthCfg), kSandboxEthCfg);
  }
  // The request is logged with its values as they were given: "Static" keeps its capital, although
  // the type is matched without regard to case.
  EXPECT_TRUE(capture_.Contains("ApplyEthernetSettings: Invalid type specified!")) << capture_.All();
  EXPECT_TRUE(capture_.Contains(
      "ApplyEthernetSettings: Setting type=<Static>, ip=<10.1.2.3>, subnet=<255.255.0.0>, gw=<10.1.0.1>, "
      "broadcast=<10.1.255.255>"))
      << capture_.All();
}

// Nothing is merged between requests: the pending file holds the dhcp text alone, with no address
// line from the static request before it. Each accepted request still asks for its own restart.
TEST_F(BoardTest, SecondEthernetRequestReplacesPendingFile) {
  auto platform = Create();
  ASSERT_TRUE(platform->ApplyEthernetSettings("static", "10.0.0.5", "", "", ""));
  ASSERT_TRUE(platform->ApplyEthernetSettings("dhcp", "", "", "", ""));
  EXPECT_EQ(ReadFile(kEthPending), "auto eth0\niface eth0 inet dhcp\n");
  EXPECT_EQ(Exits(), (std::vector<generic::ExitStatus>{generic::RESTART, generic::RESTART}));
}

// Values that would leave the box unreachable are refused before anything is
// written; the edges that do work stay accepted.
TEST_F(BoardTest, StaticSettingsThatCannotWorkAreRefusedWritingNothing) {
  // An empty refusal marks a row as accepted, so each row fills in either refusal or text and
  // leaves the other empty.
  struct Case {
    std::string name;
    std::string ip, subnet, gateway;
    std::string refusal;  // the log line's reason; empty when accepted
    std::string text;     // of the pending file when accepted
  };
  const std::string head = "auto eth0\niface eth0 inet static\n";
  const Case cases[] = {
      {"non-contiguous mask", "192.168.1.20", "1.2.3.4", "", "netmask 1.2.3.4 is not contiguous", ""},
      {"mask with a hole", "192.168.1.20", "255.0.255.0", "", "netmask 255.0.255.0 is not contiguous", ""},
      {"unspecified address", "0.0.0.0", "255.255.255.0", "", "address 0.0.0.0 is the unspecified address", ""},
      {"limited broadcast address", "255.255.255.255", "", "", "address 255.255.255.255 is the broadcast address",
       ""},
      {"multicast address", "224.0.0.1", "", "", "address 224.0.0.1 is a multicast address", ""},
      {"loopback address", "127.0.0.2", "255.0.0.0", "", "address 127.0.0.2 is a loopback address", ""},
      {"network address of the subnet", "192.168.1.0", "255.255.255.0", "",
       "address 192.168.1.0 is the network address of its subnet", ""},
      {"broadcast address of the default subnet", "192.168.1.255", "", "",
       "address 192.168.1.255 is the broadcast address of its subnet", ""},
      {"broadcast address of a wider subnet", "10.1.255.255", "255.255.0.0", "",
       "address 10.1.255.255 is the broadcast address of its subnet", ""},
      {"broadcast gateway", "192.168.1.20", "", "255.255.255.255", "gateway 255.255.255.255 is the broadcast address",
       ""},
      {"multicast gateway", "192.168.1.20", "", "239.1.1.1", "gateway 239.1.1.1 is a multicast address", ""},
      {"loopback gateway", "192.168.1.20", "", "127.0.0.1", "gateway 127.0.0.1 is a loopback address", ""},
      {"gateway on the subnet's broadcast address", "192.168.1.20", "", "192.168.1.255",
       "gateway 192.168.1.255 is the broadcast address of its subnet", ""},
      // Accepted edges.
      {"gateway 0.0.0.0 means none", "192.168.1.20", "", "0.0.0.0", "",
       head + "    address 192.168.1.20\n    netmask 255.255.255.0\n"},
      {"gateway outside the subnet", "192.168.1.20", "255.255.255.0", "10.0.0.1", "",
       head + "    address 192.168.1.20\n    netmask 255.255.255.0\n    gateway 10.0.0.1\n"},
      {"both addresses of a /31", "10.0.0.0", "255.255.255.254", "10.0.0.1", "",
       head + "    address 10.0.0.0\n    netmask 255.255.255.254\n    gateway 10.0.0.1\n"},
      {"last host of a /8", "10.255.255.254", "255.0.0.0", "", "",
       head + "    address 10.255.255.254\n    netmask 255.0.0.0\n"},
  };
  // One object serves all rows, as a refusal must not affect the requests after it. The temporary
  // file needs no removal between rows because no row may leave one.
  auto platform = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kEthPending);
    const size_t exits_before = Exits().size();

    const bool accepted = platform->ApplyEthernetSettings("static", c.ip, c.subnet, c.gateway, "");

    if (c.refusal.empty()) {
      EXPECT_TRUE(accepted);
      EXPECT_EQ(ReadFile(kEthPending), c.text);
      EXPECT_EQ(Exits().size(), exits_before + 1);
    } else {
      EXPECT_FALSE(accepted);
      // Each reason names its own address and cause, so a message logged for an earlier row cannot
      // satisfy this check.
      EXPECT_TRUE(capture_.Contains("ApplyEthernetSettings: Refusing settings: " + c.refusal)) << capture_.All();
      EXPECT_FALSE(fs::exists(kEthPending));
      // This differs from a malformed address, which leaves a partial temporary file: here the
      // values are judged before the file is opened, so neither name may exist.
      EXPECT_FALSE(fs::exists(kEthTemp));
      EXPECT_EQ(Exits().size(), exits_before);
    }
    EXPECT_EQ(ReadFile(kEthCfg), kSandboxEthCfg);
  }
}

// A file that was not written completely must not get the pending name, since the next start would
// activate it. The result therefore has to depend on the flush and not just on opening the file.
TEST_F(BoardTest, WriteErrorLeavesNoPendingFileAndRequestsNoRestart) {
  auto platform = Create();
  // The temporary file opens fine but every flush fails, as on a full disk.
  fs::create_symlink("/dev/full", kEthTemp);
  EXPECT_FALSE(platform->ApplyEthernetSettings("dhcp", "", "", "", ""));
  // fs::exists follows links: had the link been renamed to the pending name, it would lead to
  // /dev/full and be found here.
  EXPECT_FALSE(fs::exists(kEthPending));
  EXPECT_TRUE(Exits().empty());
}

TEST_F(BoardTest, MissingConfigDirectoryFailsWithoutRestart) {
  auto platform = Create();
  // The directory goes only after construction, so start-up runs undisturbed and just the two
  // setters meet the missing path.
  fs::remove_all(kDir);
  EXPECT_FALSE(platform->ApplyEthernetSettings("dhcp", "", "", "", ""));
  EXPECT_FALSE(platform->ApplyCanbusSettings(500000));
  EXPECT_TRUE(Exits().empty());
  EXPECT_TRUE(capture_.Contains(
      "ApplyEthernetSettingsFailed to open new configuration file for writing: No such file or directory"))
      << capture_.All();
  EXPECT_TRUE(capture_.Contains(
      "ApplyCanbusSettingsFailed to open new configuration file for writing: No such file or directory"))
      << capture_.All();
}

// ------------------------------------------------------ start-up activation

TEST_F(BoardTest, NothingPendingRunsNoCommand) {
  // Taking an interface down and up interrupts its traffic, so a start with nothing pending must
  // leave the interfaces and the active file alone.
  auto platform = Create();
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(ReadFile(kEthCfg), kSandboxEthCfg);
}

TEST_F(BoardTest, PendingFilesAreActivatedAtConstruction) {
  {
    // The first object stands for the run that takes the settings, the second for the run after
    // the restart. Applying only writes the pending files; the constructor of the second object is
    // what activates them.
    auto writer = Create();
    ASSERT_TRUE(writer->ApplyEthernetSettings("dhcp", "", "", "", ""));
    ASSERT_TRUE(writer->ApplyCanbusSettings(250000));
  }
  // The text is read now because activation removes the pending file; afterwards it serves to
  // check the active one.
  const std::string can_text = ReadFile(kCanPending);
  // A normal exit with a non-zero code does not stop the activation.
  Control("ifdown", "exit 1");
  // What a working ifup says (dhclient's lease) is kept in the log.
  Control("ifup", "exit 0 bound to 192.168.7.20 -- renewal in 1800 seconds.");

  auto platform = Create();

  // eth0 is finished before can0 begins, and each device is taken down before it is brought up.
  // The ifup calls follow even though every ifdown here exits with 1.
  EXPECT_EQ(Calls(), (Lines{"ifdown -i /etc/network/interfaces.d/eth0.cfg eth0",
                            "ifup -i /etc/network/interfaces.d/eth0.cfg eth0",
                            "ifdown -i /etc/network/interfaces.d/can0.cfg can0",
                            "ifup -i /etc/network/interfaces.d/can0.cfg can0"}));
  // The pending text becomes the active file unchanged and the pending name disappears, so the
  // next start does not activate the same settings again.
  EXPECT_EQ(ReadFile(kEthCfg), "auto eth0\niface eth0 inet dhcp\n");
  EXPECT_EQ(ReadFile(kCanCfg), can_text);
  EXPECT_FALSE(fs::exists(kEthPending));
  EXPECT_FALSE(fs::exists(kCanPending));
  EXPECT_TRUE(capture_.Contains("EnableNetDeviceConfig: Activating config for device can0")) << capture_.All();
  EXPECT_TRUE(capture_.Contains("EnableNetDeviceConfig: Bringing down interface eth0 failed, going on! Exit code: 1"))
      << capture_.All();
  EXPECT_TRUE(capture_.Contains(
      "EnableNetDeviceConfig: Brought up interface can0; output: bound to 192.168.7.20 -- renewal in 1800 seconds."))
      << capture_.All();
}

// A pending file that does not come up is not kept (networking.service would fail with
// it at every boot): what ifup said is logged, the file before it comes back and up;
// without one, the device is left without a file of its own.
TEST_F(BoardTest, PendingFileThatDoesNotComeUpGivesWayToThePreviousOne) {
  // The two texts differ in their bitrate, 125000 against 1, so reading the active file tells
  // which of them is in place.
  const std::string old_can = "auto can0\niface can0 inet manual\nup /sbin/ip link set can0 up type can bitrate 125000\n";
  const std::string new_can = "auto can0\niface can0 inet manual\npre-up /sbin/ip link set $IFACE type can bitrate 1\n";
  // One failed activation: what was there before, how ifup behaves, and the commands, file and log
  // messages that must result.
  struct Case {
    std::string name;
    std::string device;
    std::string previous;  // the active file before; "" for none
    std::string ifup;      // what the ifup stand-in is told
    Lines calls;
    std::string active;  // the file afterwards; "" for none
    Lines messages;
  };
  const std::string eth = "-i /etc/network/interfaces.d/eth0.cfg eth0";
  const std::string can = "-i /etc/network/interfaces.d/can0.cfg can0";
  // With "once" only the first ifup fails, so the one for the previous file succeeds; without it
  // both fail, and the old file stays all the same. The second ifdown carries --force because
  // ifupdown may not have recorded the interface as up after a failed ifup, and a plain ifdown
  // would then skip it. A device with no previous file gets no second ifup, as there is nothing to
  // bring up.
  const Case cases[] = {
      {"eth0 goes back to its file",
       "eth0",
       kSandboxEthCfg,
       "once exit 1 No DHCPOFFERS received.",
       {"ifdown " + eth, "ifup " + eth, "ifdown --force " + eth, "ifup " + eth},
       kSandboxEthCfg,
       {"EnableNetDeviceConfig: Error in bringing up interface eth0! Exit code: 1; output: No DHCPOFFERS received.",
        "EnableNetDeviceConfig: Put back the previous configuration of eth0"}},
      {"can0 had no file",
       "can0",
       "",
       "once exit 1 RTNETLINK answers: Operation not supported",
       {"ifdown " + can, "ifup " + can, "ifdown --force " + can},
       "",
       {"EnableNetDeviceConfig: Error in bringing up interface can0! Exit code: 1; output: RTNETLINK answers: "
        "Operation not supported",
        "EnableNetDeviceConfig: Removed the new configuration of can0; it had none before"}},
      {"can0's previous file does not come up either: it stays, the new one goes",
       "can0",
       old_can,
       "exit 1 RTNETLINK answers: Device or resource busy",
       {"ifdown " + can, "ifup " + can, "ifdown --force " + can, "ifup " + can},
       old_can,
       {"EnableNetDeviceConfig: Error in bringing up the previous configuration of can0! Exit code: 1; output: "
        "RTNETLINK answers: Device or resource busy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg = kDir + c.device + ".cfg";
    // Leftovers of the row before would change this one: a pending file would be activated too,
    // and an old can0 file would count as the previous configuration.
    for (const std::string& path : {kEthPending, kCanCfg, kCanPending}) {
      fs::remove(path);
    }
    // eth0 gets its sandbox file back in every row, including the can0 rows, because the settings
    // of eth0 are read back at the end.
    WriteFile(kEthCfg, kSandboxEthCfg);
    if (!c.previous.empty()) {
      WriteFile(cfg, c.previous);
    }
    // The pending file carries the active name plus ".apply", which is where construction looks
    // for it.
    WriteFile(cfg + ".apply", c.device == "eth0" ? "auto eth0\niface eth0 inet dhcp\n" : new_can);
    Control("ifup", c.ifup);
    ClearCalls();

    // Construction has to succeed in every row, even when the previous file does not come up
    // either: an ifup that exits with an error is survivable, unlike one killed by a signal.
    auto platform = Create();

    EXPECT_EQ(Calls(), c.calls);
    // ReadFile gives an empty string for the row that ends without a file, so existence is checked
    // separately to tell a removed file from an empty one.
    EXPECT_EQ(fs::exists(cfg), !c.active.empty());
    EXPECT_EQ(ReadFile(cfg), c.active);
    // The failed file is gone in every row; if it stayed, the next start would try it again and
    // fail again.
    EXPECT_FALSE(fs::exists(cfg + ".apply"));
    for (const std::string& message : c.messages) {
      EXPECT_TRUE(capture_.Contains(message)) << message << "\n" << capture_.All();
    }
    // What is read back is what is active: eth0 is still the sandbox's static one.
    std::map<std::string, std::string> settings;
    ASSERT_TRUE(platform->GetEthernetSettings("eth0", settings));
    EXPECT_EQ(settings["mode"], "static");
    fs::remove(control_dir_ + "/ifup");
  }
}

// Death by a signal is handled more strictly than a non-zero exit: construction throws instead of
// going on or putting back the old file.
TEST_F(BoardTest, InterfaceCommandKilledBySignalFailsConstruction) {
  struct Case {
    std::string command;
    std::string message;
  };
  // The messages say "Exit code: 0" because a wait status keeps the exit code in its upper byte
  // and the signal in the lower bits: SIGKILL gives status 9, and 9 >> 8 is 0.
  const Case cases[] = {
      {"ifup", "EnableNetDeviceConfig: Error in bringing up interface eth0! Exit code: 0"},
      {"ifdown", "EnableNetDeviceConfig: Error in bringing down interface eth0! Exit code: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Both pending files are written anew for each row, since the row before ended in the middle
    // of the activation and may have left either state.
    WriteFile(kEthPending, "auto eth0\niface eth0 inet dhcp\n");
    WriteFile(kCanPending, "auto can0\n");
    std::ofstream(calls_path_, std::ios::trunc).close();
    Control(c.command, "signal KILL");

    try {
      Create();
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::system_error& e) {
      // The exception carries the same exit code as the log line, so it is 0 for a killed command
      // and does not tell the signal.
      EXPECT_EQ(e.code().value(), 0);
    }
    EXPECT_TRUE(capture_.Contains(c.message)) << capture_.All();
    EXPECT_TRUE(capture_.Contains("PlatformAllwinner: Error in enabling new network/can config!")) << capture_.All();
    // eth0 failed: can0 is left alone.
    for (const std::string& call : Calls()) {
      EXPECT_EQ(call.find("can0"), std::string::npos) << call;
    }
    // The settings for can0 are not lost with the failure; they stay pending for a later start.
    EXPECT_TRUE(fs::exists(kCanPending));
    fs::remove(control_dir_ + "/" + c.command);
  }
}

// The old directory below /data is copied to /etc, the paths inside the files are rewritten, and
// then the old directory is removed, which keeps the migration from running at the next start.
TEST_F(BoardTest, OldNetworkDirectoryIsMigrated) {
  WriteFile("/data/etc/network/interfaces", "source /data/etc/network/interfaces.d/*\n");
  WriteFile("/data/etc/network/interfaces.d/eth0.cfg", "auto eth0\niface eth0 inet dhcp\n");
  WriteFile("/data/etc/network/.hidden", "not copied\n");

  auto platform = Create();

  EXPECT_EQ(Calls(), (Lines{"cp -a /data/etc/network/interfaces /data/etc/network/interfaces.d /etc/network/",
                            "sed -i s#/data/etc#/etc#g /etc/network/interfaces",
                            "sed -i s#/data/etc#/etc#g /etc/init.d/networking"}));
  EXPECT_EQ(ReadFile("/etc/network/interfaces"), "source /etc/network/interfaces.d/*\n");
  EXPECT_EQ(ReadFile(kEthCfg), "auto eth0\niface eth0 inet dhcp\n");
  EXPECT_FALSE(fs::exists("/etc/network/.hidden"));
  EXPECT_FALSE(fs::exists("/data/etc/network"));
}

// After a killed copy nothing further may run: removing the old directory would destroy the only
// complete set of settings. Construction still returns normally, unlike after a killed ifup.
TEST_F(BoardTest, MigrationStopsWhenCopyIsKilledAndStartupGoesOn) {
  WriteFile("/data/etc/network/interfaces", "source /data/etc/network/interfaces.d/*\n");
  Control("cp", "signal KILL");

  auto platform = Create();

  // The directory holds just the one file here, so it is the only source name, and neither sed
  // call follows.
  EXPECT_EQ(Calls(), (Lines{"cp -a /data/etc/network/interfaces /etc/network/"}));
  EXPECT_TRUE(fs::exists("/data/etc/network/interfaces"));
  EXPECT_TRUE(capture_.Contains(
      "UpdateSystemConfig: Error copying </data/etc/network/*> to </etc/network/>! Exit code: 0"))
      << capture_.All();
}

TEST_F(BoardTest, MigrationOfEmptyDirectoryPassesThePatternAndGoesOn) {
  fs::create_directories("/data/etc/network");
  auto platform = Create();
  // Nothing matches: cp gets the pattern itself, fails with an exit code, and
  // that does not stop the migration.
  const Lines calls = Calls();
  // An assertion that ends the test is needed here, because front() on an empty vector is
  // undefined behaviour.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "cp -a /data/etc/network/* /etc/network/");
  // One cp and two sed calls. The non-zero exit of cp does not count as a failed migration, so the
  // old directory is removed as well.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_FALSE(fs::exists("/data/etc/network"));
}

// ------------------------------------------------------ reading back eth0

TEST_F(BoardTest, EthernetSettingsComeFromTheSystem) {
  auto platform = Create();
  std::map<std::string, std::string> settings{{"kept", "yes"}};
  ASSERT_TRUE(platform->GetEthernetSettings("eth0", settings));
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"kept", "yes"},
                                                          {"name", "eth0"},
                                                          {"ip", "192.168.7.2"},
                                                          {"subnet_mask", "255.255.255.0"},
                                                          {"broadcast", "192.168.7.255"},
                                                          {"mode", "static"},
                                                          {"gateway", "192.168.7.1"}}));

  // Another default route is read from the real routing table.
  RunOrFail({"ip", "route", "replace", "default", "via", "192.168.7.254", "dev", "eth0"});
  // The same map is passed again, so this also shows that an existing "gateway" value is
  // overwritten.
  ASSERT_TRUE(platform->GetEthernetSettings("eth0", settings));
  EXPECT_EQ(settings["gateway"], "192.168.7.254");

  // Without a default route the key is not assigned.
  RunOrFail({"ip", "route", "del", "default"});
  std::map<std::string, std::string> no_route;
  ASSERT_TRUE(platform->GetEthernetSettings("eth0", no_route));
  // count() is used because operator[] would insert the key it is asked about.
  EXPECT_EQ(no_route.count("gateway"), 0u);
  EXPECT_EQ(no_route["ip"], "192.168.7.2");
}

TEST_F(BoardTest, InterfaceWithoutIpv4AddressGivesNoSettings) {
  auto platform = Create();
  std::map<std::string, std::string> settings{{"kept", "yes"}};
  // The veth peer is up but has no address.
  EXPECT_FALSE(platform->GetEthernetSettings(std::getenv("OSTREL_SANDBOX_PEER"), settings));
  EXPECT_FALSE(platform->GetEthernetSettings("nosuchif0", settings));
  // A failed call leaves the caller's map exactly as it was, with no half-filled set of keys such
  // as a name without an address.
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"kept", "yes"}}));
}

TEST_F(BoardTest, ModeComesFromTheDeviceFileOrTheMainFile) {
  struct Case {
    std::string name;
    std::string device_file;  // empty: no device file, main file used
    std::string main_file;
    std::string mode;
  };
  // The line has to match exactly: one blank before or after "iface eth0 inet dhcp" is enough to
  // miss it, and a file without a matching line means "disabled". With several matches the last
  // decides, so dhcp followed by static gives "static".
  const Case cases[] = {
      {"dhcp", "auto eth0\niface eth0 inet dhcp\n", "", "dhcp"},
      {"static", "iface eth0 inet static\n    address 1.2.3.4\n", "", "static"},
      {"trailing blank", "iface eth0 inet dhcp \n", "", "disabled"},
      {"leading blank", "  iface eth0 inet dhcp\n", "", "disabled"},
      {"other device", "iface eth1 inet dhcp\n", "", "disabled"},
      {"last line wins", "iface eth0 inet dhcp\niface eth0 inet static\n", "", "static"},
      {"disable file", "# Empty file to disable interface!\n", "", "disabled"},
      {"no line end", "iface eth0 inet dhcp", "", "dhcp"},
      {"main file", "", "auto lo\niface lo inet loopback\niface eth0 inet dhcp\n", "dhcp"},
      {"main file without eth0", "", "auto lo\niface lo inet loopback\n", "disabled"},
  };
  auto platform = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The main file is consulted only when the device file is absent, so the file of the row
    // before must go or it would hide the main file.
    fs::remove(kEthCfg);
    if (!c.device_file.empty()) {
      WriteFile(kEthCfg, c.device_file);
    }
    if (!c.main_file.empty()) {
      WriteFile("/etc/network/interfaces", c.main_file);
    }
    std::map<std::string, std::string> settings;
    // The call succeeds for "disabled" too: the address comes from the running interface, while
    // the files decide only the mode.
    ASSERT_TRUE(platform->GetEthernetSettings("eth0", settings));
    EXPECT_EQ(settings["mode"], c.mode);
  }
}

// ------------------------------------------------------------------- CAN

TEST_F(BoardTest, CanBitrateIsWrittenAsPendingConfiguration) {
  auto platform = Create();
  // Outside classical CAN: nothing is written and no restart is asked for.
  for (unsigned int bitrate : {0u, 1000001u, 4294967295u}) {
    // 0 and 1000001 lie just outside the accepted range of 1 to 1000000; 4294967295 is the largest
    // 32-bit unsigned value, which -1 turns into when converted.
    SCOPED_TRACE(bitrate);
    EXPECT_FALSE(platform->ApplyCanbusSettings(bitrate));
    EXPECT_FALSE(fs::exists(kCanPending));
    EXPECT_TRUE(Exits().empty());
    EXPECT_TRUE(capture_.Contains("ApplyCanbusSettings: Invalid bitrate value: " + std::to_string(bitrate)))
        << capture_.All();
  }

  for (unsigned int bitrate : {1u, 125000u, 1000000u}) {
    SCOPED_TRACE(bitrate);
    ASSERT_TRUE(platform->ApplyCanbusSettings(bitrate));
    // The bitrate of a CAN link can be set only while the link is down, hence the first pre-up
    // line. $IFACE stays literal in the file, as ifup supplies the name. restart-ms 1000 makes the
    // controller recover by itself one second after a bus-off.
    EXPECT_EQ(ReadFile(kCanPending),
              "auto can0\n"
              "iface can0 inet manual\n"
              "pre-up /sbin/ip link set $IFACE down\n"
              "pre-up /sbin/ip link set $IFACE type can bitrate " +
                  std::to_string(bitrate) +
                  " restart-ms 1000\n"
                  "up /sbin/ip link set $IFACE up txqueuelen 1000\n"
                  "down /sbin/ip link set $IFACE down\n");
  }
  // One restart for each of the three accepted values; the refused ones added none.
  EXPECT_EQ(Exits(), (std::vector<generic::ExitStatus>{generic::RESTART, generic::RESTART, generic::RESTART}));
}

TEST_F(BoardTest, CanWriteErrorLeavesNoPendingFile) {
  auto platform = Create();
  // The link is placed at the pending name itself, so the failing write happens right where
  // start-up looks, and the setter has to remove what it leaves there.
  fs::create_symlink("/dev/full", kCanPending);
  EXPECT_FALSE(platform->ApplyCanbusSettings(500000));
  // symlink_status examines the link and not its target, so this checks that the name itself is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kCanPending)));
  EXPECT_TRUE(Exits().empty());
}

// ------------------------------------------------------------ clock, LEDs

TEST_F(BoardTest, DateAndTimeAreCheckedThenSet) {
  struct Case {
    std::string date, time;
    bool accepted;
    Lines calls;
  };
  // Either value may be empty, but not both. The date is set before the time because GNU date sets
  // the clock to midnight when given a date alone; hwclock comes last so that it copies the final
  // value. February 29 passes in 2016 and in 2000, which is divisible by 400, but not in 1900,
  // which is divisible by 100 only.
  const Case cases[] = {
      {"2016-05-01", "13:45:00", true, {"date --set=2016-05-01", "date --set=13:45:00", "hwclock --systohc"}},
      {"", "12:00:00", true, {"date --set=12:00:00", "hwclock --systohc"}},
      {"2016-02-29", "", true, {"date --set=2016-02-29", "hwclock --systohc"}},
      {"2000-02-29", "", true, {"date --set=2000-02-29", "hwclock --systohc"}},
      // Days the month does not have are refused before any command runs.
      {"2016-02-31", "12:00:00", false, {}},
      {"2015-02-29", "", false, {}},
      {"1900-02-29", "", false, {}},
      {"2016-04-31", "", false, {}},
      {"", "", false, {}},
      {"2016-13-01", "12:00:00", false, {}},
      {"2016-05-01", "24:00:00", false, {}},
      {"", "7:05:00", false, {}},
      {"", "12:00:00x", false, {}},
      {"2016-05-01 ", "", false, {}},
      {"2016-05-01;reboot", "", false, {}},
      {"", "12:60:00", false, {}},
  };
  auto platform = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE("date '" + c.date + "' time '" + c.time + "'");
    std::ofstream(calls_path_, std::ios::trunc).close();
    EXPECT_EQ(platform->ApplyDateTimeSettings(c.date, c.time), c.accepted);
    // For refused rows the list must be empty: a valid time beside a bad date, as with 2016-13-01
    // and 12:00:00, must not be set on its own.
    EXPECT_EQ(Calls(), c.calls);
  }
  EXPECT_TRUE(capture_.Contains("ApplyDateTimeSettings: Bad time value passed: 7:05:00")) << capture_.All();
}

// A command that is killed or that refuses its value (a non-zero exit) fails the set.
TEST_F(BoardTest, FailingClockCommandFailsTheSet) {
  struct Case {
    std::string command, action;
    bool accepted;
    Lines calls;
    std::string message;
  };
  // The first failure ends the sequence: when setting the date fails, neither the time nor the
  // hardware clock is touched. A failing hwclock still makes the result false, although the system
  // clock has been changed by then. A killed command is reported with code 0, as its status holds
  // a signal and no exit code.
  const Case cases[] = {
      {"date", "signal TERM", false, {"date --set=2016-05-01"},
       "ApplyDateTimeSettings: Failed to set system date! Error code: 0"},
      {"date", "exit 1", false, {"date --set=2016-05-01"},
       "ApplyDateTimeSettings: Failed to set system date! Error code: 1"},
      {"hwclock", "signal KILL", false, {"date --set=2016-05-01", "date --set=13:45:00", "hwclock --systohc"},
       "ApplyDateTimeSettings: Failed to sync the hardware clock! Error code: 0"},
      {"hwclock", "exit 1", false, {"date --set=2016-05-01", "date --set=13:45:00", "hwclock --systohc"},
       "ApplyDateTimeSettings: Failed to sync the hardware clock! Error code: 1"},
      {"hwclock", "stub", true, {"date --set=2016-05-01", "date --set=13:45:00", "hwclock --systohc"}, ""},
  };
  auto platform = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.action);
    std::ofstream(calls_path_, std::ios::trunc).close();
    Control(c.command, c.action);
    EXPECT_EQ(platform->ApplyDateTimeSettings("2016-05-01", "13:45:00"), c.accepted);
    EXPECT_EQ(Calls(), c.calls);
    if (!c.message.empty()) {
      EXPECT_TRUE(capture_.Contains(c.message)) << capture_.All();
    }
    fs::remove(control_dir_ + "/" + c.command);
  }
}

TEST_F(BoardTest, LedsAndReboot) {
  auto platform = Create();
  // An LED is switched by writing its brightness as text, 255 for on and 0 for off.
  platform->LedSet(platform::IPlatform::GREEN, true);
  EXPECT_EQ(ReadFile(kGreenLed), "255");
  platform->LedSet(platform::IPlatform::RED, true);
  EXPECT_EQ(ReadFile(kRedLed), "255");
  platform->LedSet(platform::IPlatform::RED, false);
  EXPECT_EQ(ReadFile(kRedLed), "0");
  // Any value other than RED means the green LED.
  platform->LedSet(static_cast<platform::IPlatform::StatusLed>(7), false);
  EXPECT_EQ(ReadFile(kGreenLed), "0");

  // A missing LED is ignored.
  fs::remove_all("/sys/class/leds/a20-olinuxino-lime:red:usr");
  // There is no value to compare here; the call only has to return without throwing.
  platform->LedSet(platform::IPlatform::RED, true);

  // The LEDs are driven through files alone, so the command log is still empty and the reboot
  // below must be its single entry.
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(platform->Reboot());
  EXPECT_EQ(Calls(), Lines{"reboot"});
}

}  // namespace
