/*
 * Pins down the edge behaviour of the util helpers for text, numbers, UTF-8 and time stamps. Most
 * tests walk a table of inputs and expected results, with empty, malformed and boundary values
 * beside ordinary ones. The time tests also compare against Boost itself: LocalTimeNow is
 * bracketed by two readings of Boost's clock, and PTimeToString must equal what a stream with a
 * time_facet writes.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional/optional_io.hpp>
#include <list>
#include <locale>
#include <sstream>
#include <thread>
#include <vector>

#include "util/Decimal.h"
#include "util/DottedKey.h"
#include "util/Utf8.h"
#include "util/Util.h"

namespace pt = boost::posix_time;
using boost::gregorian::date;

TEST(StripString, RemovesOnlyTheGivenCharacterAtBothEnds) {
  struct Case { std::string in; char c; std::string out; };
  for (const Case& tc : std::vector<Case>{{"xxaxbxx", 'x', "axb"}, {"xxx", 'x', ""}, {"", 'x', ""},
                                           {" a b ", ' ', "a b"}, {"abc", 'x', "abc"}}) {
    std::string s = tc.in;
    // The string is changed in place and the same pointer comes back; a null pointer is handed
    // through as null.
    EXPECT_EQ(util::StripString(&s, tc.c), &s);
    EXPECT_EQ(s, tc.out) << tc.in;
  }
  EXPECT_EQ(util::StripString(nullptr, 'x'), nullptr);
}

// The width is a minimum: 255 at width 4 gains two zeros, while 4096 at width 2 keeps all four
// digits. A negative int appears as its 32-bit two's complement, hence eight f's for -1.
TEST(ToHexString, PadsButNeverCuts) {
  EXPECT_EQ(util::ToHexString(255, 4), "00ff");
  EXPECT_EQ(util::ToHexString(4096, 2), "1000");
  EXPECT_EQ(util::ToHexString(-1, 2), "ffffffff");
  EXPECT_EQ(util::ToHexString(0xAB, 0), "ab");
}

// A separator at the end adds no empty piece, but one at the start or in the middle does: "a."
// gives one piece, ".a" gives two. Empty input gives no piece at all.
TEST(SplitString, KeepsInnerEmptyPiecesAndAppends) {
  struct Case { std::string in; std::vector<std::string> out; };
  for (const Case& tc : std::vector<Case>{{"10.0.0.1", {"10", "0", "0", "1"}},
                                           {"a..b", {"a", "", "b"}},
                                           {".a", {"", "a"}},
                                           {"a.", {"a"}},
                                           {"abc", {"abc"}},
                                           {"", {}}}) {
    std::vector<std::string> pieces;
    EXPECT_EQ(util::SplitString(tc.in, '.', pieces), tc.out) << tc.in;
  }
  // Pieces go behind what the container already holds, and a list works as well as a vector.
  std::list<std::string> existing{"x"};
  util::SplitString("a.b", '.', existing);
  EXPECT_EQ(existing, (std::list<std::string>{"x", "a", "b"}));
}

// Only the placing of the dots matters: blanks and signs inside a segment are accepted, as "a b.%"
// shows.
TEST(IsDottedKey, RefusesEveryEmptySegment) {
  const std::pair<const char*, bool> cases[] = {
      {"server.listen", true}, {"x", true},   {"a b.%", true}, {"", false},
      {"a.", false},           {".a", false}, {"a..b", false}, {".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(util::IsDottedKey(c.first), c.second);
  }
}

// Nineteen nines exceed a signed 64-bit integer but fit an unsigned one; twenty nines exceed
// 18446744073709551615 and must give none instead of a wrapped value. Signs are refused, even a
// plus.
TEST(ParseDecimal, TakesDigitsWithBlanksAroundAndNothingElse) {
  const std::pair<const char*, boost::optional<unsigned long long>> cases[] = {
      {"0", 0ull},      {" 42\t", 42ull}, {"9999999999999999999", 9999999999999999999ull},
      {"", boost::none}, {" ", boost::none}, {"-1", boost::none}, {"+1", boost::none},
      {"0x10", boost::none}, {"1.5", boost::none}, {"1 2", boost::none}, {"99999999999999999999", boost::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(util::ParseDecimal(c.first), c.second);
  }
}

// Each offending byte is replaced on its own, so a bad three-byte sequence yields three marks. The
// literal "a\xFF" "b" is split because a hex escape would otherwise take the b as another digit.
TEST(ReplaceInvalidUtf8, KeepsWellFormedSequencesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a?b"},
      {"\xC3", "?"},                  // cut short
      {"\xC3\"", "?\""},              // a lead before ASCII
      {"\x80\xBF", "??"},             // continuations without a lead
      {"\xC0\xAF", "??"},             // overlong '/'
      {"\xE0\x80\xAF", "???"},        // overlong '/', three bytes
      {"\xED\xA0\x80", "???"},        // a surrogate
      {"\xF4\x90\x80\x80", "????"},   // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(util::ReplaceInvalidUtf8(c.first, "?"), c.second);
  }
}

TEST(PTimeToTimeT, TruncatesTowardZeroAndSurvives2038) {
  EXPECT_EQ(util::PTimeToTimeT(pt::ptime(date(1970, 1, 2))), 86400);
  // Half a second before the epoch is -0.5 s, which truncates to 0; rounding down would give -1.
  EXPECT_EQ(util::PTimeToTimeT(pt::ptime(date(1969, 12, 31), pt::time_duration(23, 59, 59) +
                                                               pt::milliseconds(500))),
            0);
  // 2208988800 is above 2147483647, the largest signed 32-bit value.
  EXPECT_EQ(util::PTimeToTimeT(pt::ptime(date(2040, 1, 1))), 2208988800LL);
  // Special values map to 0, so the result alone does not tell them from the epoch.
  EXPECT_EQ(util::PTimeToTimeT(pt::ptime(pt::not_a_date_time)), 0);
  EXPECT_EQ(util::PTimeToTimeT(pt::ptime(pt::pos_infin)), 0);
}

TEST(LocalTimeNow, ReadsTheSameClockAsBoostsLocalTime) {
  namespace pt = boost::posix_time;
  // Until the clock has passed into the next second, so that the memo is renewed
  // at least once, each stamp lies between its neighbours from boost's conversion.
  const pt::ptime first = util::LocalTimeNow();
  pt::ptime now = first;
  // 1100 ms is longer than a second, so the loop crosses a second boundary wherever it starts.
  while (now - first < pt::milliseconds(1100)) {
    const pt::ptime before = pt::microsec_clock::local_time();
    now = util::LocalTimeNow();
    const pt::ptime after = pt::microsec_clock::local_time();
    ASSERT_LE(before, now);
    ASSERT_LE(now, after);
    // Spaces the samples out, which limits the loop to about 2200 rounds.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// Text in another format gives not_a_date_time, so callers must test for that value. Output has
// six fractional digits even when they are all zero.
TEST(PTimeText, RoundTripsAndRejectsOtherFormats) {
  const pt::ptime t(date(2015, 7, 1), pt::time_duration(8, 30, 0));
  EXPECT_EQ(util::StringToPTime("2015-07-01 08:30:00"), t);
  EXPECT_TRUE(util::StringToPTime("01.07.2015").is_not_a_date_time());
  EXPECT_TRUE(util::StringToPTime("").is_not_a_date_time());
  EXPECT_EQ(util::PTimeToString(pt::ptime(date(2016, 5, 2), pt::time_duration(13, 4, 5))),
            "2016-05-02 13:04:05.000000");
  EXPECT_EQ(util::PTimeToString(pt::ptime(pt::not_a_date_time)), "not-a-date-time");
  EXPECT_EQ(util::PTimeToString(pt::ptime(pt::pos_infin)), "+infinity");
  EXPECT_EQ(util::PTimeToString(pt::ptime(pt::neg_infin)), "-infinity");
}

// The text a stream with the facet writes, for every kind of time.
TEST(PTimeText, WrittenAsTheFacetWritesThem) {
  std::ostringstream reference;
  // The locale takes ownership of the facet, so the bare new needs no matching delete.
  reference.imbue(std::locale(std::locale::classic(), new pt::time_facet("%Y-%m-%d %H:%M:%S.%f")));
  // The first two are the ends of Boost's date range. The fractions test padding on both sides: 1
  // microsecond must read .000001 and 100000 must read .100000.
  const pt::ptime cases[] = {
      pt::ptime(date(1400, 1, 1)),
      pt::ptime(date(9999, 12, 31), pt::hours(23) + pt::minutes(59) + pt::seconds(59) + pt::microseconds(999999)),
      pt::ptime(date(1970, 1, 1), pt::microseconds(1)),
      pt::ptime(date(2026, 2, 28), pt::hours(9) + pt::microseconds(100000)),
      pt::ptime(date(2024, 2, 29), pt::hours(10) + pt::minutes(5) + pt::seconds(7) + pt::microseconds(123456)),
      pt::ptime(date(2038, 1, 19), pt::hours(3) + pt::minutes(14) + pt::seconds(8)),
      pt::microsec_clock::local_time(),
      pt::ptime(pt::not_a_date_time),
      pt::ptime(pt::pos_infin),
      pt::ptime(pt::neg_infin),
  };
  for (const pt::ptime& t : cases) {
    SCOPED_TRACE(pt::to_simple_string(t));
    // Empties the stream's text, or each case would be compared with all the earlier ones in front
    // of it.
    reference.str("");
    reference << t;
    EXPECT_EQ(util::PTimeToString(t), reference.str());
  }
}

TEST(PTimeText, SafeFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 200; ++n) {
        auto t = util::StringToPTime("2015-07-01 08:30:00");
        EXPECT_EQ(util::PTimeToString(t), "2015-07-01 08:30:00.000000");
      }
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so all are joined before the
  // vector goes.
  for (auto& th : threads) th.join();
}
