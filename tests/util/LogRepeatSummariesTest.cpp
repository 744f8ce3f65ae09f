/*
 * Runs the repeat summaries end to end through log4cpp and real files. One category logs to two
 * file appenders, of which only one is named for summarising, so the second file shows what was
 * logged and the first what the summaries made of it. The order matters: the appenders are
 * configured before the summaries are installed on them, and the summaries are removed before the
 * files are read, since removal writes the last held count.
 */
#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "util/LogRepeatSummaries.h"

namespace {

namespace fs = boost::filesystem;

// A file that cannot be opened gives an empty list, so the size checks report it.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream file(path.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The summaries as the server installs them, from a log configuration, in front of
// a named appender and not of the other.
TEST(LogRepeatSummariesTest, TheNamedAppendersSummariseAndTheOthersDoNot) {
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("ostrel-repeats-%%%%%%%%");
  fs::create_directories(dir);
  const fs::path config = dir / "log.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before configure reads it.
  std::ofstream(config.string()) << "log4cpp.rootCategory=INFO, summed, every\n"
                                 << "log4cpp.appender.summed=FileAppender\n"
                                 << "log4cpp.appender.summed.fileName=" << (dir / "summed.log").string() << "\n"
                                 << "log4cpp.appender.summed.layout=PatternLayout\n"
                                 << "log4cpp.appender.summed.layout.ConversionPattern=%p [%c] %m%n\n"
                                 << "log4cpp.appender.every=FileAppender\n"
                                 << "log4cpp.appender.every.fileName=" << (dir / "every.log").string() << "\n"
                                 << "log4cpp.appender.every.layout=PatternLayout\n"
                                 << "log4cpp.appender.every.layout.ConversionPattern=%m%n\n"
                                 // A window no test run outlasts: the timer never ends one here.
                                 << "ostrel.repeats.appenders = summed, missing\n"
                                 << "ostrel.repeats.window_seconds=86400\n"
                                 << "ostrel.repeats.shown=2\n";
  log4cpp::PropertyConfigurator::configure(config.string());
  // Two names are listed but 1 is expected, because no appender called "missing" is configured.
  EXPECT_EQ(util::LogRepeatSummaries::Install(config.string()), 1u);

  log4cpp::Category& log = log4cpp::Category::getInstance("CanBus");
  for (int i = 0; i < 5; ++i) log.warn("Unexpected answer");
  log.info("Device 5 is back");
  for (int i = 0; i < 4; ++i) log.info("Device 5 is back");
  log.debug("below the priority");
  util::LogRepeatSummaries::Remove();  // writes what it holds back
  log.info("Device 5 is back");        // no longer summarised

  std::vector<std::string> summed = Lines(dir / "summed.log");
  // Two warnings and their summary, two infos and theirs, then the line logged after Remove: 3 + 3
  // + 1 = 7. Asserted, as the comparison below needs the whole list.
  ASSERT_EQ(summed.size(), 7u);
  // The seconds depend on how fast this ran.
  for (std::string& line : summed) line = line.substr(0, line.find(" within "));
  EXPECT_EQ(summed, (std::vector<std::string>{
                        "WARN [CanBus] Unexpected answer", "WARN [CanBus] Unexpected answer",
                        "WARN [CanBus] ... repeated 3 more times", "INFO [CanBus] Device 5 is back",
                        "INFO [CanBus] Device 5 is back", "INFO [CanBus] ... repeated 3 more times",
                        "INFO [CanBus] Device 5 is back"}));
  // Unsummarised, 5 warnings + 1 + 4 + 1 infos = 11; the debug line is below the root priority
  // INFO.
  EXPECT_EQ(Lines(dir / "every.log").size(), 11u);

  // Shuts the appenders down before the directory holding their files is deleted.
  log4cpp::Category::shutdownForced();
  fs::remove_all(dir);
}

}  // namespace
