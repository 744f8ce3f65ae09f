/*
 * Checks how option values from the command line, a JSON file and built-in defaults are combined
 * in one ProgramOptions store and read back from it. The command line wins over the file, and the
 * file over the defaults, which only fill gaps. Most tests add the sources in that order to a
 * fresh store and then read values by dotted key, either as raw text or converted to a type with a
 * fallback. Files that are missing, malformed or nested too deeply must leave the store unchanged.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ConfigFileError.h"
#include "platform/ProgramOptions.h"

namespace {

using platform::ProgramOptions;

// Gives each test a directory of its own under /tmp, so the configuration files of different tests
// cannot collide, and removes it with its contents afterwards.
class ProgramOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/ostrel-options-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override { boost::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before the path is handed out.
    std::ofstream(path) << text;
    return path;
  }

  // The parser takes the first word for the program name and skips it, as in main(), so one is put
  // in front. The vector is passed by value, which leaves the caller's list alone.
  static void AddCmdLine(ProgramOptions& options, std::vector<const char*> words) {
    words.insert(words.begin(), "ostrelserver");
    options.AddCmdLineOptions(static_cast<int>(words.size()), words.data());
  }

  // The application's built-in defaults.
  static boost::property_tree::ptree Defaults() {
    boost::property_tree::ptree defaults;
    defaults.put("server.docroot", "/data/www");
    defaults.put("server.listen", 8080);
    defaults.put("fieldbus.timeout", 10);
    return defaults;
  }

  std::string dir_;
};

TEST_F(ProgramOptionsTest, ParsesOptionWords) {
  struct Case {
    std::string word;
    bool is_option;
    std::string key;
    std::string value;
  };
  // The split is at the first "=", so "--u=a=b=c" gives key "u" and value "a=b=c". A key with an
  // empty part between dots, or none at all, makes the word no option.
  const Case cases[] = {
      {"--server.listen=9090", true, "server.listen", "9090"},
      {"--a==b", true, "a", "=b"},
      {"--x", true, "x", ""},
      {"--k=", true, "k", ""},
      {"--u=a=b=c", true, "u", "a=b=c"},
      {"-x", false, "", ""},
      {"--", false, "", ""},
      {"ab", false, "", ""},
      {"-", false, "", ""},
      {"--=x", false, "", ""},
      {"--a.=x", false, "", ""},
      {"--.a", false, "", ""},
      {"--a..b=x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::string key;
    std::string value;
    ASSERT_EQ(ProgramOptions::ParseProgramOption(c.word, key, value), c.is_option);
    if (c.is_option) {
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST_F(ProgramOptionsTest, CommandLineKeepsArgumentsAndLastValueOfAKey) {
  auto options = ProgramOptions::Create();
  // Words that are no options are kept as arguments in their order. "--" is one of them and does
  // not end option parsing: "--x" after it still counts.
  AddCmdLine(*options, {"--server.listen=9090", "-x", "--", "ab", "--x", "--a==b", "--server.listen=9191"});

  EXPECT_EQ(options->GetArguments(), (std::vector<std::string>{"-x", "--", "ab"}));
  EXPECT_EQ(options->GetOptionValue<int>("server.listen", 0), 9191);
  EXPECT_EQ(options->GetOptionValue<std::string>("a", "d"), "=b");
  // A bare "--x" is present but empty: the caller's default applies.
  EXPECT_TRUE(options->HasOption("x"));
  EXPECT_EQ(options->GetOptionValue<std::string>("x", "d"), "d");
  EXPECT_FALSE(options->HasOption("y"));
  EXPECT_FALSE(options->HasOption(""));
}

TEST_F(ProgramOptionsTest, NullWordIsSkipped) {
  auto options = ProgramOptions::Create();
  const char* argv[] = {"ostrelserver", nullptr, "--a=1", "pos"};
  // The count of 4 includes the null word; the words behind it must still be read.
  options->AddCmdLineOptions(4, argv);
  EXPECT_EQ(options->GetArguments(), std::vector<std::string>{"pos"});
  EXPECT_EQ(options->GetOptionValue<int>("a", 0), 1);
}

TEST_F(ProgramOptionsTest, CommandLineBeatsFileBeatsDefaults) {
  const std::string config = WriteFile("ostrel.conf", R"({
    "server": {"listen": "8081"},
    "fieldbus": {"timeout": 25},
    "files": {"config": {"user": {"root": "/cfg/user"}}},
    "logclient": {"port": 2004, "enabled": true}
  })");
  auto options = ProgramOptions::Create();
  AddCmdLine(*options, {"--server.listen=9090", "--files.config.user.root=/tmp/u"});
  ASSERT_TRUE(options->AddJsonFile(config));
  // The defaults go in last, since they fill only what the command line and the file have left
  // open.
  options->AddDefaultValues(Defaults());

  EXPECT_EQ(options->GetOptionValue<int>("server.listen", 0), 9090);
  EXPECT_EQ(options->GetOptionValue<std::string>("files.config.user.root", ""), "/tmp/u");
  // "server" comes from the file without "docroot": the default fills it in.
  EXPECT_EQ(options->GetOptionValue<std::string>("server.docroot", ""), "/data/www");
  EXPECT_EQ(options->GetOptionValue<int>("fieldbus.timeout", 0), 25);
  // Numbers and booleans of the file are kept as their text.
  EXPECT_EQ(options->GetOptionValueImpl("logclient.port"), "2004");
  EXPECT_EQ(options->GetOptionValue<int>("logclient.port", 0), 2004);
  EXPECT_EQ(options->GetOptionValueImpl("logclient.enabled"), "true");
  // No built-in default for it: the point of use supplies one.
  EXPECT_FALSE(options->HasOption("files.update.root"));
  EXPECT_EQ(options->GetOptionValue<std::string>("files.update.root", "/data/update"), "/data/update");
}

TEST_F(ProgramOptionsTest, FileReplacesEarlierFileButNotCommandLine) {
  auto options = ProgramOptions::Create();
  AddCmdLine(*options, {"--keep=cmd"});
  // A second file takes the place of the first one entirely, so "only_in_a" disappears, while
  // "keep" retains its command-line value through both reads.
  ASSERT_TRUE(options->AddJsonFile(WriteFile("a.conf", R"({"only_in_a": "1", "keep": "file"})")));
  ASSERT_TRUE(options->AddJsonFile(WriteFile("b.conf", R"({"only_in_b": "2"})")));
  EXPECT_FALSE(options->HasOption("only_in_a"));
  EXPECT_EQ(options->GetOptionValueImpl("only_in_b"), "2");
  EXPECT_EQ(options->GetOptionValueImpl("keep"), "cmd");
}

TEST_F(ProgramOptionsTest, MissingOrMalformedFileIsReportedAndIgnored) {
  const std::string malformed = WriteFile("broken.conf", R"({"server": {"listen": )");
  std::string nested;
  for (int i = 0; i < 100000; ++i) {
    nested += "{\"a\":";
  }
  // The JSON reader would overflow the stack: refused before it runs.
  const std::string deep = WriteFile("deep.conf", nested);
  // All three kinds of failure get the same checks. The deep text is also unclosed, so only its
  // own message shows that the depth limit stopped it and not the missing brackets.
  for (const std::string& path : {dir_ + "/missing.conf", malformed, deep}) {
    SCOPED_TRACE(path);
    auto options = ProgramOptions::Create();
    AddCmdLine(*options, {"--server.listen=9090"});
    // A good file is loaded first so that there is something to lose: a failed read must not clear
    // its values.
    ASSERT_TRUE(options->AddJsonFile(WriteFile("good.conf", R"({"server": {"docroot": "/srv"}})")));

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(options->AddJsonFile(path));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message.
    EXPECT_EQ(err.rfind("ptree_error exception caught during read_json: ", 0), 0u) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    if (path == deep) {
      EXPECT_NE(err.find(": nested more than 64 levels deep"), std::string::npos) << err;
    }

    // The store is as it was before the failed read.
    EXPECT_EQ(options->GetOptionValueImpl("server.docroot"), "/srv");
    EXPECT_EQ(options->GetOptionValue<int>("server.listen", 0), 9090);
    options->AddDefaultValues(Defaults());
    EXPECT_EQ(options->GetOptionValue<int>("fieldbus.timeout", 0), 10);
  }
}

// The file the server runs on: only a missing one is skipped; one that exists but cannot
// be used names the place where reading stopped, and the store stays as it was.
TEST_F(ProgramOptionsTest, ConfigFileThatCannotBeUsedIsAnErrorWithLineAndColumn) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // after "<path>"
    unsigned long line, column;
  };
  // Lines and columns count from 1 and name the place where reading stopped. In the first row the
  // second line has its closing brace in column 24, where a value was expected. The cut-off text
  // has 25 characters, so the error is at column 26, just past the end. The depth check gives no
  // position, hence 0 and 0.
  const Case cases[] = {
      {"value missing", "{\n  \"server\": {\"listen\": }\n}\n", ":2:24: expected value", 2, 24},
      {"comma missing", "{\n  \"a\": \"1\"\n  \"b\": \"2\"\n}\n", ":3:3: expected '}' or ','", 3, 3},
      {"cut off", "{\"server\": {\"listen\": \"80", ":1:26: unterminated string", 1, 26},
      {"empty", "", ":1:1: expected value", 1, 1},
      {"trailing text", "{}\n}\n", ":2:1: garbage after data", 2, 1},
      // The recursive reader would overflow the stack: refused before it runs.
      {"nested too deep", std::string(100000, '['), ": nested more than 64 levels deep", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile("broken.conf", c.text);
    auto options = ProgramOptions::Create();
    AddCmdLine(*options, {"--server.listen=9090"});
    ASSERT_TRUE(options->AddJsonFile(WriteFile("good.conf", R"({"server": {"docroot": "/srv"}})")));
    try {
      options->AddConfigFile(path);
      ADD_FAILURE() << "no error";
    } catch (const platform::ConfigFileError& e) {
      EXPECT_EQ(std::string(e.what()), path + c.error);
      EXPECT_EQ(e.Line(), c.line);
      EXPECT_EQ(e.Column(), c.column);
    }
    EXPECT_EQ(options->GetOptionValueImpl("server.docroot"), "/srv");
    EXPECT_EQ(options->GetOptionValue<int>("server.listen", 0), 9090);
  }

  // Exists, but is no file that can be read.
  try {
    // A directory exists, so it is not skipped like a missing file but raises the error.
    ProgramOptions::Create()->AddConfigFile(dir_);
    ADD_FAILURE() << "no error";
  } catch (const platform::ConfigFileError& e) {
    EXPECT_EQ(std::string(e.what()), dir_ + ": cannot be read: Is a directory");
    EXPECT_EQ(e.Line(), 0u);
  }

  // Missing: reported as before and skipped, the built-in values apply.
  auto options = ProgramOptions::Create();
  AddCmdLine(*options, {"--server.listen=9090"});
  ::testing::internal::CaptureStderr();
  // A missing file makes the call return false instead of throwing, so the caller can go on with
  // the built-in values.
  EXPECT_FALSE(options->AddConfigFile(dir_ + "/missing.conf"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ptree_error exception caught during read_json: " + dir_ + "/missing.conf: cannot open file\n");
  options->AddDefaultValues(Defaults());
  EXPECT_EQ(options->GetOptionValueImpl("server.docroot"), "/data/www");

  // Readable: as AddJsonFile, the command line on top.
  ASSERT_TRUE(options->AddConfigFile(WriteFile("ok.conf", R"({"server": {"listen": "1", "docroot": "/srv"}})")));
  EXPECT_EQ(options->GetOptionValue<int>("server.listen", 0), 9090);
  EXPECT_EQ(options->GetOptionValueImpl("server.docroot"), "/srv");
}

TEST_F(ProgramOptionsTest, DefaultsMergeTwoLevelsDeepWithoutOverwriting) {
  auto options = ProgramOptions::Create();
  AddCmdLine(*options, {"--server.docroot=/srv", "--a.b.x=9"});
  boost::property_tree::ptree defaults = Defaults();
  defaults.put("a.b.c", "1");
  defaults.put("a.d", "2");
  // Merging looks at the first two levels only: "server" exists, so just its missing "listen" is
  // added; "fieldbus" is absent and comes in whole; "a" gains "d".
  options->AddDefaultValues(defaults);

  EXPECT_EQ(options->GetOptionValueImpl("server.docroot"), "/srv");
  EXPECT_EQ(options->GetOptionValueImpl("server.listen"), "8080");
  EXPECT_EQ(options->GetOptionValueImpl("fieldbus.timeout"), "10");
  EXPECT_EQ(options->GetOptionValueImpl("a.d"), "2");
  // "a.b" exists already: its children are not examined.
  EXPECT_FALSE(options->HasOption("a.b.c"));
  EXPECT_EQ(options->GetOptionValueImpl("a.b.x"), "9");
}

TEST_F(ProgramOptionsTest, TypedGetterFallsBackToDefault) {
  auto options = ProgramOptions::Create();
  AddCmdLine(*options, {"--n=abc", "--m=42", "--big=99999999999"});
  // Text that does not convert gives the caller's default: "abc" is no number, and 99999999999
  // exceeds the 2147483647 a 32-bit int can hold.
  EXPECT_EQ(options->GetOptionValue<int>("n", 7), 7);
  EXPECT_EQ(options->GetOptionValue<int>("m", 7), 42);
  EXPECT_EQ(options->GetOptionValue<int>("big", 7), 7);
  EXPECT_EQ(options->GetOptionValue<int>("", 7), 7);
  EXPECT_EQ(options->GetOptionValue<int>("absent", 7), 7);
  // The raw getter has no default to fall back on, so an absent key is an exception here.
  EXPECT_THROW(options->GetOptionValueImpl("absent"), boost::property_tree::ptree_bad_path);
}

}  // namespace
