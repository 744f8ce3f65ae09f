// Running commands without a shell, and collecting what they say.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/Command.h"

namespace {

namespace command = platform::command;

TEST(CommandTest, OutputOfBothStreamsIsCollectedWithTheStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"both streams in the order written", {"sh", "-c", "echo out; echo err >&2; echo more"}, 0,
       "out\nerr\nmore\n"},
      {"exit code and message", {"sh", "-c", "echo 'RTNETLINK answers: Operation not supported' >&2; exit 1"}, 1 << 8,
       "RTNETLINK answers: Operation not supported\n"},
      {"silent", {"true"}, 0, ""},
      {"no such program", {"/nonexistent/ifup"}, 127 << 8, ""},
      {"killed", {"sh", "-c", "echo going; kill -KILL $$"}, SIGKILL, "going\n"},
      {"nothing to run", {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = "left from before";
    EXPECT_EQ(command::Run(c.argv, output), c.status);
    EXPECT_EQ(output, c.output);
  }
}

TEST(CommandTest, OutputIsCutAt64KiBWhileTheCommandRunsToItsEnd) {
  std::string output;
  // Far more than a pipe holds: the command must not block on a full one.
  EXPECT_EQ(command::Run({"sh", "-c", "head -c 1000000 /dev/zero; echo done >&2; exit 4"}, output), 4 << 8);
  EXPECT_EQ(output, std::string(64 * 1024, '\0'));
}

// ifup starts dhclient, which goes on running: the call must end with ifup, not with
// the last holder of its output streams.
TEST(CommandTest, ProcessLeftBehindDoesNotKeepTheCallWaiting) {
  std::string output;
  ASSERT_EQ(command::Run({"sh", "-c", "sleep 600 & echo $!"}, output), 0);
  const int holder = std::stoi(output);
  EXPECT_GT(holder, 0);
  ::kill(holder, SIGKILL);
}

}  // namespace
