/*
 * Checks how the bench reads its command line, first single values through ParseNumber, then whole
 * argument lists through ParseOptions. Options are bound to variables of the caller, and the type
 * of the variable decides which texts are accepted. ParseOptions reports a fault as text, and an
 * empty text means that everything was taken.
 */
#include "BenchOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(BenchOptions, NumbersAreTakenOnlyWhenTheWholeValueIsOneOfTheFieldsType) {
  struct Case {
    const char* name;
    const char* text;
    bool taken;
    unsigned expected;
  };
  const Case cases[] = {
      {"plain", "127", true, 127},
      {"zero", "0", true, 0},
      {"largest", "4294967295", true, 4294967295u},
      {"too large", "4294967296", false, 0},
      {"minus wraps with strtoul", "-1", false, 0},
      {"plus sign", "+5", false, 0},
      {"leading blank", " 5", false, 0},
      {"trailing text", "5x", false, 0},
      {"fraction", "5.5", false, 0},
      {"empty", "", false, 0},
      {"hex is not decimal", "0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker that no row expects as a result: a refused text must leave the variable as it was,
    // so 77 has to be still there.
    unsigned value = 77;
    EXPECT_EQ(c.taken, bench::ParseNumber(c.text, &value));
    EXPECT_EQ(c.taken ? c.expected : 77u, value);
  }
}

TEST(BenchOptions, SignedAndFloatingFieldsTakeTheirOwnForms) {
  int wait = 0;
  EXPECT_TRUE(bench::ParseNumber("-3", &wait));
  EXPECT_EQ(-3, wait);
  // Above 2147483647, the largest 32-bit int, so it is refused and not wrapped to a negative
  // number.
  EXPECT_FALSE(bench::ParseNumber("3000000000", &wait));
  double rate = 0;
  EXPECT_TRUE(bench::ParseNumber("7.6e3", &rate));
  EXPECT_DOUBLE_EQ(7600.0, rate);
  // 7600 alone would be taken, but "/s" is left over.
  EXPECT_FALSE(bench::ParseNumber("7600/s", &rate));
}

TEST(BenchOptions, CommandLineFaultsAreNamed) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"every option taken", {"--frames", "10", "--out", "f.txt"}, ""},
      {"unknown option", {"--rate", "1"}, "unknown option --rate"},
      {"missing value", {"--frames"}, "--frames needs a value"},
      {"bad number", {"--frames", "ten"}, "bad value for --frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned long long frames = 0;
    std::string out;
    const std::vector<bench::Option> options = {bench::NumberOption("--frames", &frames),
                                                bench::TextOption("--out", &out)};
    // The first element stands for the program name, as in main, so the options start at index 1.
    std::vector<char*> argv = {const_cast<char*>("prog")};
    for (const char* arg : c.args) argv.push_back(const_cast<char*>(arg));
    EXPECT_EQ(c.fault, bench::ParseOptions(static_cast<int>(argv.size()), argv.data(), options));
    // The values belong to the one row without a fault.
    if (c.fault.empty()) {
      EXPECT_EQ(10u, frames);
      EXPECT_EQ("f.txt", out);
    }
  }
}

}  // namespace
