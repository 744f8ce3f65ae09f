/*
 * Checks the metrics text from the single label up to the whole scrape, then the counters behind
 * it. The scrape tests feed messages through a fake bus into a device manager, let WriteMetrics
 * turn the state into text at a time the test chooses, and have ParseExposition check each line
 * while it collects the samples. One test skips that parser's map and compares raw lines, because
 * their order counts there. The last tests drive the restart loop with a scripted application and
 * look at the process-wide counters, which they can only judge by difference.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FakeCanPort.h"
#include "application/RestartLoop.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/export/Metrics.h"
#include "domain_manager/ManagerTestSupport.h"
#include "platform/ProgramOptions.h"
#include "util/BoxCounters.h"
#include "util/PrometheusText.h"

namespace {

using util::PrometheusText;
namespace pt = boost::posix_time;

// AddLabel appends to the string it is given, so an empty one ends up holding just the one label.
// Backslash, double quote and line feed are the characters to escape. In the raw strings of the
// expected column \n is a backslash and an n, whereas "two\nlines" in the value column holds a
// real line feed.
TEST(PrometheusTextTest, LabelValuesAreEscaped) {
  const struct {
    const char* name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"plain", "12", R"(device="12")"},
      {"backslash", R"(a\b)", R"(device="a\\b")"},
      {"double quote", R"(say "hi")", R"(device="say \"hi\"")"},
      {"line feed", "two\nlines", R"(device="two\nlines")"},
      {"all at once", "\\\"\n", R"(device="\\\"\n")"},
      {"UTF-8 stays as it is", "K\xC3\xBChlraum", "device=\"K\xC3\xBChlraum\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string labels;
    PrometheusText::AddLabel(labels, "device", c.value);
    EXPECT_EQ(labels, c.expected);
  }
}

// A sample is an integer plus its number of decimals: 1005 with 3 decimals is 1.005, and 1500 with
// 3 is 1.5 because zeros at the end go. The sign must survive when the whole part is zero: -5 with
// 1 decimal is -0.5.
TEST(PrometheusTextTest, ValuesAreWrittenWithoutNeedlessDigits) {
  const struct {
    const char* name;
    int64_t scaled;
    int decimals;
    const char* expected;
  } cases[] = {
      {"tenths", 215, 1, "21.5"},        {"whole", 200, 1, "20"},
      {"below zero", -5, 1, "-0.5"},     {"below minus one", -123, 1, "-12.3"},
      {"milliseconds", 1234, 3, "1.234"}, {"trailing zeros dropped", 1500, 3, "1.5"},
      {"leading zeros kept", 1005, 3, "1.005"}, {"zero", 0, 3, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrometheusText text;
    text.Family("m", PrometheusText::Type::kGauge, "h");
    text.SampleFixed("", "", "", c.scaled, c.decimals);
    const std::string out(text.Text());
    // The search starts before the final line feed, so it finds the one that ends the previous
    // line; what follows is the sample line alone, without the family's header lines.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), std::string("m ") + c.expected + "\n");
  }
}

// Checks a whole scrape the way Prometheus' parser and its naming conventions
// would; returns the samples as "name{labels}" -> value text.
std::map<std::string, std::string> ParseExposition(const std::string& text) {
  // A backslash in the help text is refused outright, so help that needs escaping does not pass
  // here.
  static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n\\]+)");
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  // Group 1 is the name, group 2 the whole label block with its braces, group 3 the value. Without
  // labels group 2 is empty and the key is the bare name. Inside a label value a backslash must be
  // followed by a backslash, a quote or n. Exponents, NaN and timestamps do not match.
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")"
      R"((?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? (-?[0-9]+(?:\.[0-9]+)?))");
  std::map<std::string, std::string> samples;
  // Filled when a HELP line opens a family, so a second HELP line for the same name shows that its
  // samples were split up.
  std::set<std::string> families_done;
  std::string family;
  std::string type;
  std::istringstream in(text);
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    if (std::regex_match(line, match, kHelp)) {
      EXPECT_EQ(families_done.count(match[1]), 0u) << "a family's samples must form one group";
      family = match[1];
      families_done.insert(family);
      // Forgets the previous family's type; samples that follow without a TYPE line of their own
      // then fail the check for an empty type.
      type.clear();
      EXPECT_EQ(family.compare(0, 7, "ostrel_"), 0) << "every name carries the program's prefix";
    } else if (std::regex_match(line, match, kType)) {
      EXPECT_EQ(match[1], family);
      type = match[2];
      // The size test keeps the subtraction from wrapping below zero for short names.
      const bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
      EXPECT_EQ(total, type == "counter") << "counters and only counters end in _total";
      if (family.find("temperature") != std::string::npos || family.find("setpoint") != std::string::npos) {
        // Both words searched for have at least 8 letters, so the start position cannot wrap.
        EXPECT_EQ(family.compare(family.size() - 8, 8, "_celsius"), 0);
      }
      if (family.find("_age") != std::string::npos || family.find("_time_") != std::string::npos) {
        EXPECT_EQ(family.compare(family.size() - 8, 8, "_seconds"), 0);
      }
    } else if (std::regex_match(line, match, kSample)) {
      EXPECT_EQ(match[1], family) << "sample outside its family";
      EXPECT_FALSE(type.empty());
      // Name and label block together identify a series; a second line with the same pair would
      // silently overwrite the first in the map, hence the check before storing.
      EXPECT_EQ(samples.count(match[1].str() + match[2].str()), 0u) << "duplicate series";
      samples[match[1].str() + match[2].str()] = match[3];
    } else {
      // Blank lines and other comments land here too, since each pattern has to match the entire
      // line.
      ADD_FAILURE() << "not a line of the text format";
    }
  }
  // getline does not tell whether the last line was terminated, so this is checked on the text
  // itself. Empty text is accepted.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return samples;
}

// Joins a real device manager to a fake bus and a fake port. Members are initialised in the order
// they are declared, and the manager's initialiser uses io, dir, bus and saver, so it has to stay
// below them. Destruction runs the other way, so io goes last.
class MetricsTest : public ::testing::Test {
 protected:
  // The manager is let go first and io drained afterwards, while the bus, the saver and the
  // directory still exist.
  void TearDown() override {
    manager.reset();
    mgrtest::Drain(io);
  }

  // Draining io after the delivery lets a test scrape on its very next line.
  void Deliver(const domain::QuendoFieldBusMessage& message) {
    bus->Deliver(message);
    mgrtest::Drain(io);
  }
  // The caller supplies the time, so ages come out exact instead of depending on the clock. The
  // quotes in the version send a value that needs escaping through every scrape. The counters are
  // those of the whole process, so their values depend on what ran before.
  std::string ScrapeText(const pt::ptime& now) {
    domain::MetricsSources sources;
    sources.devices = manager;
    sources.bus = bus;
    sources.port = port;
    sources.version = "1.0 \"test\"";
    PrometheusText text;
    domain::WriteMetrics(sources, util::Counters(), now, text);
    return std::string(text.Text());
  }
  std::map<std::string, std::string> Scrape(const pt::ptime& now) { return ParseExposition(ScrapeText(now)); }

  boost::asio::io_service io;
  mgrtest::ScratchDir dir;
  std::shared_ptr<testsupport::FakeFieldBus> bus = std::make_shared<testsupport::FakeFieldBus>(io);
  std::shared_ptr<testsupport::FakeCanPort> port = std::make_shared<testsupport::FakeCanPort>();
  mgrtest::Saver saver{dir.Path("ostrel_pstore.xml")};
  domain::DeviceManager::Ptr manager = domain::DeviceManager::Create(
      "devicemanager", saver.Trigger(), bus, io, std::make_shared<testsupport::FakeLogClient>(), dir.Path("errlist"));
};

// Device 5 announces two loops of which only loop 1 answers, and device 9 one loop that answers
// with a fault. This shows the difference between a series that is 0 and one that is absent: the
// faulted series is written as 0 or 1, while a flag that is not raised, a sensor without a reading
// and the age of a silent loop have no line.
TEST_F(MetricsTest, ScrapeShowsLoopsDevicesAndTheBoxInTheTextFormat) {
  Deliver(mgrtest::Alive(5, 2));
  Deliver(mgrtest::Alive(9, 1));
  const pt::ptime stamp(boost::gregorian::date(2026, 3, 14), pt::seconds(3600));
  auto answer = mgrtest::QuickInfoResponse(5, 1, 0x2A);  // RTemp 4.2, DV 5, set-point 20
  answer.SetTimestamp(stamp);
  Deliver(answer);
  domain::QuendoQuickInfoMessage::QuickInfo faulty;
  faulty.bytes = {0x2A, 0x18, 0, 0, 0, 0, 0, 40};  // RTemp present and faulty
  domain::QuendoQuickInfoMessage fault_answer(faulty, 9, 0);
  fault_answer.SetDirection(domain::QuendoFieldBusMessage::RESPONSE);
  fault_answer.SetTimestamp(stamp);

  Deliver(fault_answer);
  // Both answers carry the same timestamp; scraping 2500 ms after it must give an age of 2.5
  // seconds.
  const auto samples = Scrape(stamp + pt::milliseconds(2500));
  const struct {
    const char* series;
    const char* value;  // nullptr: must be absent
  } expected[] = {
      {R"(ostrel_loop_temperature_celsius{device="5",loop="1",sensor="RTemp"})", "4.2"},
      {R"(ostrel_loop_temperature_celsius{device="5",loop="1",sensor="DTemp"})", nullptr},
      {R"(ostrel_loop_setpoint_celsius{device="5",loop="1"})", "20"},
      {R"(ostrel_loop_output{device="5",loop="1",output="DV"})", "5"},
      {R"(ostrel_loop_faulted{device="5",loop="1"})", "0"},
      {R"(ostrel_loop_fault{device="5",loop="1",flag="RTemp_Err"})", nullptr},
      {R"(ostrel_loop_faulted{device="9",loop="0"})", "1"},
      {R"(ostrel_loop_fault{device="9",loop="0",flag="RTemp_Err"})", "1"},
      {R"(ostrel_loop_fault{device="9",loop="0",flag="DTemp_Err"})", nullptr},
      {R"(ostrel_loop_quick_info_age_seconds{device="5",loop="1"})", "2.5"},
      // Loop 0 has not answered: no age to tell.
      {R"(ostrel_loop_quick_info_age_seconds{device="5",loop="0"})", nullptr},
      {R"(ostrel_devices{state="NEW"})", "2"},
      {R"(ostrel_devices{state="DISCONNECTED"})", "1"},  // device 0, which the manager always lists
      {R"(ostrel_device_errors{device="9"})", "0"},
      {R"(ostrel_device_error_state{device="5"})", "0"},
      {R"(ostrel_can_bus_failed)", "0"},
      {R"(ostrel_build_info{version="1.0 \"test\""})", "1"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.series);
    const auto it = samples.find(e.series);
    if (e.value == nullptr) {
      EXPECT_EQ(it, samples.end());
    } else {
      // Fatal on purpose: the next line dereferences the iterator, which must not happen at the
      // end of the map.
      ASSERT_NE(it, samples.end());
      EXPECT_EQ(it->second, e.value);
    }
  }
}

// Prometheus and the plant's dashboards read these lines as they are: every value
// of a loop at the ends of its ranges, in the families' order, byte for byte.
TEST_F(MetricsTest, ADevicesLinesAreWrittenExactly) {
  Deliver(mgrtest::Alive(9, 1));
  const pt::ptime stamp(boost::gregorian::date(2026, 3, 14), pt::seconds(3600));
  domain::QuendoQuickInfoMessage::QuickInfo record;
  // RTemp -0.5, DTemp 102.3, SV on, DV 127, HG 100, HG_Err and SV_Err, set-point 127.5.
  record.bytes = {0xFB, 0x0F, 0xFF, 0xCB, 0xFF, 0xE4, 0x14, 0xFF};
  domain::QuendoQuickInfoMessage answer(record, 9, 0);
  answer.SetDirection(domain::QuendoFieldBusMessage::RESPONSE);
  answer.SetTimestamp(stamp);
  Deliver(answer);

  std::string lines;
  // Reads the raw text, as the map returned by Scrape would sort the series and lose the order
  // under test. The 5 ms become an age of 0.005.
  std::istringstream in(ScrapeText(stamp + pt::milliseconds(5)));
  for (std::string line; std::getline(in, line);) {
    // The closing quote keeps out devices such as 90. HELP and TYPE lines have no label block and
    // drop out as well.
    if (line.find("{device=\"9\"") != std::string::npos) lines += line + "\n";
  }
  EXPECT_EQ(lines,
            "ostrel_device_connected{device=\"9\"} 1\n"
            "ostrel_device_errors{device=\"9\"} 0\n"
            "ostrel_device_error_state{device=\"9\"} 0\n"
            "ostrel_loop_temperature_celsius{device=\"9\",loop=\"0\",sensor=\"RTemp\"} -0.5\n"
            "ostrel_loop_temperature_celsius{device=\"9\",loop=\"0\",sensor=\"DTemp\"} 102.3\n"
            "ostrel_loop_setpoint_celsius{device=\"9\",loop=\"0\"} 127.5\n"
            "ostrel_loop_output{device=\"9\",loop=\"0\",output=\"SV\"} 100\n"
            "ostrel_loop_output{device=\"9\",loop=\"0\",output=\"DV\"} 127\n"
            "ostrel_loop_output{device=\"9\",loop=\"0\",output=\"HG\"} 100\n"
            "ostrel_loop_faulted{device=\"9\",loop=\"0\"} 1\n"
            "ostrel_loop_fault{device=\"9\",loop=\"0\",flag=\"HG_Err\"} 1\n"
            "ostrel_loop_fault{device=\"9\",loop=\"0\",flag=\"SV_Err\"} 1\n"
            "ostrel_loop_quick_info_age_seconds{device=\"9\",loop=\"0\"} 0.005\n");
}

// The service's last send may well have succeeded (a controller that is bus-off still
// queues frames): the loss of the bus shows while it lasts, and only then.
TEST_F(MetricsTest, TheBusCountsAsFailedWhileItsPortHasLostIt) {
  // The last step back to false proves that the failure is not remembered once the port has its
  // bus again.
  for (const bool lost : {false, true, false}) {
    SCOPED_TRACE(lost ? "lost" : "there");
    port->bus_lost_ = lost;
    EXPECT_EQ(Scrape(pt::microsec_clock::local_time()).at("ostrel_can_bus_failed"), lost ? "1" : "0");
  }
}

// With devices, bus and port left null, their families must be missing rather than written as 0,
// which would read as a healthy bus or an empty plant. The process's own counters are still there.
TEST_F(MetricsTest, WithoutTheApplicationsObjectsOnlyTheProcessIsShown) {
  manager.reset();
  bus.reset();
  domain::MetricsSources sources;
  sources.version = "1.0";
  PrometheusText text;
  domain::WriteMetrics(sources, util::Counters(), pt::microsec_clock::local_time(), text);
  const auto samples = ParseExposition(std::string(text.Text()));
  EXPECT_EQ(samples.count("ostrel_can_frames_received_total"), 1u);
  EXPECT_EQ(samples.count("ostrel_can_bus_failed"), 0u);
  EXPECT_EQ(samples.count(R"(ostrel_devices{state="NEW"})"), 0u);
}

// Every run builds its own bus service, as the application does; what the runs
// counted adds up, and the runs after the first count as restarts.
struct CountingApp {
  using Outcome = testsupport::FakeCanPort::Outcome;
  struct Step {
    generic::ExitStatus status;
    unsigned frames_received;
    bool port_refuses;
  };
  // Static because the restart loop creates the application objects itself through Create; this is
  // how the test hands each run its step, and next carries the position from one run to the
  // following one.
  static std::vector<Step> script;
  static std::size_t next;

  static std::shared_ptr<CountingApp> Create(int, char**) { return std::make_shared<CountingApp>(); }
  static std::string ExitCodeString(generic::ExitStatus) { return ""; }
  generic::ExitStatus Run() {
    // A run beyond the end of the script throws here instead of reading past it.
    const Step& run = script.at(next++);
    auto port = std::make_shared<testsupport::FakeCanPort>();
    port->write_ = run.port_refuses ? Outcome::FAIL : Outcome::SUCCEED;
    auto bus = domain::CanBus::Create(platform::ProgramOptions::Create(), port);
    bus->Start();
    // The port hands frames to the bus service only when told to.
    platform::ICanBusIO::CanMessageRaw raw;
    raw.identifier = 0x1;
    for (unsigned i = 0; i < run.frames_received; ++i) port->Deliver(raw);
    // One send per run, which the port accepts or refuses according to the step.
    bus->AsyncSend(domain::QuendoFieldBusMessage());
    bus->Stop();
    return run.status;
  }
};
std::vector<CountingApp::Step> CountingApp::script;
std::size_t CountingApp::next = 0;

TEST(BoxCountersTest, CountersKeepCountingAcrossRunsOfTheApplication) {
  // A reference, so the reads after the loop see the live counters. The four values copied below
  // are the baseline, as other tests in the same process may have counted already.
  const util::BoxCounters& counters = util::Counters();
  const uint64_t received = counters.can_frames_received;
  const uint64_t sent = counters.can_frames_sent;
  const uint64_t refused = counters.can_frames_refused;
  const uint64_t restarts = counters.application_restarts;

  // Two runs ask for a restart and the third ends the loop. Received frames are 3 + 0 + 5 = 8; the
  // sends of runs one and three succeed and that of run two is refused, giving 2 and 1; the two
  // runs after the first count as restarts.
  CountingApp::script = {{generic::RESTART, 3, false}, {generic::RESTART, 0, true}, {generic::GOOD, 5, false}};
  std::shared_ptr<CountingApp> current;
  std::ostringstream ignored;
  char program[] = "ostrelserver";
  char* argv[] = {program, nullptr};
  RunRestartLoop(1, argv, current, ignored);

  const struct {
    const char* name;
    uint64_t now;
    uint64_t expected;
  } cases[] = {
      {"frames received in every run", counters.can_frames_received - received, 8},
      {"frames sent", counters.can_frames_sent - sent, 2},
      {"frames refused", counters.can_frames_refused - refused, 1},
      {"runs after the first", counters.application_restarts - restarts, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.now, c.expected);
  }
}

// Uses an object of its own, so the counts start at zero and can be compared directly. PATCH and a
// null method both fall under the other methods, and status 999 is booked as 599. The last case
// makes sure that GET requests do not show up under POST.
TEST(BoxCountersTest, RequestsAreCountedByMethodAndStatus) {
  util::BoxCounters counters;
  counters.CountRequest("GET", 200);
  counters.CountRequest("GET", 200);
  counters.CountRequest("PATCH", 405);
  counters.CountRequest(nullptr, 999);
  const struct {
    const char* name;
    util::BoxCounters::Method method;
    int status;
    uint64_t expected;
  } cases[] = {
      {"known method and status", util::BoxCounters::kGet, 200, 2},
      {"other method", util::BoxCounters::kOtherMethod, 405, 1},
      {"status outside 100..599 counts as 599", util::BoxCounters::kOtherMethod, 599, 1},
      {"nothing else", util::BoxCounters::kPost, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counters.Requests(c.method, c.status), c.expected);
  }
}

}  // namespace
