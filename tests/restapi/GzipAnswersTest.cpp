// When an answer goes out as gzip, and that the kept compressed forms always match
// their text.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Gunzip.h"
#include "restapi/GzipAnswers.h"
#include "restapi/GzipCoder.h"

namespace {

using restapi::GzipAnswers;


// Answer(2, 'a') gives [{"id":"0","v":"a"},{"id":"1","v":"a"}]: the last comma becomes the closing
// bracket. With a count of 0 that step would overwrite the opening bracket, so count must be at
// least 1.
std::string Answer(unsigned count, char fill) {
  std::string text = "[";
  for (unsigned i = 0; i < count; ++i) text += std::string("{\"id\":\"") + std::to_string(i) + "\",\"v\":\"" + fill + "\"},";
  text.back() = ']';
  return text;
}

TEST(GzipAnswers, AcceptEncodingValues) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {" deflate ,gzip ;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0.", false},
      {"gzip;q=0.001", true},
      {"gzip;level=1;q=1", true},
      {"gzipx", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // named, so "*" does not stand for it
      {"br, *;q=0.1", true},
      {"identity;q=1, gzip;q=0, gzip", true},
      {",,gzip,", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no header)");
    EXPECT_EQ(GzipAnswers::Accepted(c.value), c.accepted);
  }
}

TEST(GzipAnswers, CompressedFormsAreThoseOfTheirTextAndKeptWhileItStays) {
  GzipAnswers answers;
  const std::string poll = Answer(2000, 'a');
  // The comparisons below are of the returned handles, not of bytes: an equal handle means the
  // kept form was given out again, an unequal one that the text was compressed anew.
  const auto first = answers.Compressed("/poll", poll);
  EXPECT_EQ(Gunzip(*first), poll);
  EXPECT_LT(first->size(), poll.size() / 4);
  EXPECT_EQ(answers.Compressed("/poll", poll), first);  // the same text: kept

  const std::string changed = Answer(2000, 'b');
  const auto second = answers.Compressed("/poll", changed);
  EXPECT_NE(second, first);
  EXPECT_EQ(Gunzip(*second), changed);

  // Another path meanwhile keeps the poll's form; two more push it out.
  const std::string other = Answer(100, 'c');
  EXPECT_EQ(Gunzip(*answers.Compressed("/other", other)), other);
  EXPECT_EQ(answers.Compressed("/poll", changed), second);
  for (int i = 0; i < 2; ++i) answers.Compressed("/more" + std::to_string(i), Answer(100 + i, 'c'));
  const auto again = answers.Compressed("/poll", changed);
  // The text is unchanged, so a new handle can come only from the form having been dropped.
  EXPECT_NE(again, second);
  EXPECT_EQ(Gunzip(*again), changed);
}

// Six threads compress 20 texts each, told apart by letter and length, so output mixed between
// streams would not unzip to its own text. Mismatches are counted in an atomic and checked after
// the join.
TEST(GzipCoder, ManyThreadsShareItsStreams) {
  restapi::GzipCoder coder;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&coder, &wrong, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string text = Answer(200 + 10 * t + i, static_cast<char>('a' + t));
        if (Gunzip(coder.Compress(text)) != text) ++wrong;
      }
    });
  }
  // The threads hold coder and wrong by reference, so they must end before either is read or
  // destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(GzipCoder, EveryLengthRoundTrips) {
  restapi::GzipCoder coder;  // one stream, reused from the second text on
  std::string text;
  for (const std::size_t length : {0u, 1u, 100u, 16384u, 70000u, 300000u}) {
    SCOPED_TRACE(length);
    text.clear();
    // The i / 7 term makes the pattern repeat after 182 characters instead of 26; at i = 7 the sum
    // gives (49 + 1) % 26 = 24, a 'y'.
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + (i * i + i / 7) % 26);
    EXPECT_EQ(Gunzip(coder.Compress(text)), text);
  }
}

}  // namespace
