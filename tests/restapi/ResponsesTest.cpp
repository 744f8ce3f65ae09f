/*
 * Pins down the text the REST layer puts into its answers: JSON made from property trees, status
 * phrases, request type names and the HTTP date. PTreeToJSON is checked in three ways: against
 * JSON written out by hand, against testsupport::ReferenceJson over fixed, generated and random
 * trees, and by reading its output back with Boost. Obj and Val build the trees for the fixed
 * cases, RandomTree the random ones. A tree that JSON cannot express must fail with the same
 * exception type and text as the reference. The last test checks that the handler cannot be made
 * without a root resource.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <ctime>
#include <random>
#include <typeinfo>
#include <vector>

#include "ReferenceJson.h"
#include "restapi/RESTRequestHandler.h"
#include "restapi/Responses.h"

namespace {

using boost::property_tree::ptree;

// Children go in by push_back because put would take a key as a path: "a.b" would become two
// levels, and a second "k" would overwrite the first. This way order, duplicate keys and empty
// keys reach the writer as listed.
ptree Obj(std::initializer_list<std::pair<std::string, ptree>> children) {
  ptree tree;
  for (const auto& child : children) tree.push_back(std::make_pair(child.first, child.second));
  return tree;
}

// A leaf, with data and no children. Val("") equals ptree(), so an empty value and an empty
// subtree are the same node to the writer.
ptree Val(const std::string& value) { return ptree(value); }

TEST(PTreeToJSONTest, RendersBareJson) {
  struct Case {
    const char* name;
    ptree tree;
    std::string json;
  };
  // A node whose children have only empty keys is rendered as an array, one with named children as
  // an object. An empty node is "" inside a tree but [] at the root, where a value without
  // children is dropped.
  const Case cases[] = {
      {"empty tree", ptree(), "[]"},
      {"root value only", Val("ignored"), "[]"},
      {"object", Obj({{"a", Val("1")}, {"b", Val("x")}}), R"({"a":"1","b":"x"})"},
      {"array of objects", Obj({{"", Obj({{"id", Val("a")}})}, {"", Obj({{"id", Val("b")}})}}),
       R"([{"id":"a"},{"id":"b"}])"},
      {"array of values", Obj({{"", Val("1")}, {"", Val("2")}}), R"(["1","2"])"},
      {"empty subtree is an empty string", Obj({{"n", Val("1")}, {"list", ptree()}}), R"({"n":"1","list":""})"},
      {"nested", Obj({{"o", Obj({{"l", Obj({{"", Val("")}, {"", Obj({{"k", Val("v")}})}})}})}}),
       R"({"o":{"l":["",{"k":"v"}]}})"},
      {"duplicate keys keep their order", Obj({{"k", Val("2")}, {"k", Val("1")}}), R"({"k":"2","k":"1"})"},
      {"escapes", Obj({{"e", Val("q\"b\\s/\b\f\n\r\t\x01\x1f end")}}),
       R"({"e":"q\"b\\s\/\b\f\n\r\t\u0001\u001F end"})"},
      // Bytes that are not UTF-8 would make the answer invalid JSON.
      {"utf-8 kept, other bytes become U+FFFD", Obj({{"u\xC0", Val("\xC3\xA4\xE2\x82\xAC\xFF")}}),
       "{\"u\\ufffd\":\"\xC3\xA4\xE2\x82\xAC\\ufffd\"}"},
      // String contents are never rewritten, wherever they stand.
      {"space before bracket in a value", Obj({{"a", Val("x ]")}}), R"({"a":"x ]"})"},
      {"spaces before bracket in an array value", Obj({{"", Val("  ]")}, {"", Val("x\t]")}}), R"(["  ]","x\t]"])"},
      {"space before bracket in a key", Obj({{"k ]", Val("v ]")}}), R"({"k ]":"v ]"})"},
      {"wrapper text inside a value", Obj({{"a", Val("{\"result\":")}}), R"({"a":"{\"result\":"})"},
      {"closing brace and newline inside a value", Obj({{"a", Val("}\n")}}), R"({"a":"}\n"})"},
      {"trailing newline inside the last value", Obj({{"", Val("x\n")}}), R"(["x\n"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restapi::PTreeToJSON(c.tree), c.json) << c.name;
  }
}

// Every byte in keys and values, at the start, middle and end of a string.
std::string AllBytes(int first, int last) {
  std::string text;
  // The counter is an int because last may be 255: a signed char would never get past 127 and the
  // loop would not end. Both bounds are included.
  for (int c = first; c <= last; ++c) text += static_cast<char>(c);
  return text;
}

// Trees of random shape: objects, arrays, empty nodes, duplicate keys, strings
// drawn mostly from the bytes that need escaping, short and long.
ptree RandomTree(std::mt19937& random, int depth) {
  // The NUL is appended on its own, since building a string from a literal stops at the first NUL.
  static const std::string kAlphabet = std::string("ab ]}{\"/\\\b\f\n\r\t\x01\x1f\x7f\x80\xff\xc3\xa4") + '\0';
  auto text = [&] {
    std::string s;
    // About one string in four may grow to 39 bytes, the others stay below 6, so that both long
    // runs and short strings occur.
    const int size = static_cast<int>(random() % 4 == 0 ? random() % 40 : random() % 6);
    for (int i = 0; i < size; ++i) s += kAlphabet[random() % kAlphabet.size()];
    return s;
  };
  ptree tree;
  // Starting from depth 1, nodes at depths 1 to 3 may have children and a node at depth 4 is a
  // plain value, which ends the recursion. Kind 0 is a value, kind 1 an array, kinds 2 and 3
  // objects.
  const int kind = depth > 3 ? 0 : static_cast<int>(random() % 4);
  if (kind == 0) return ptree(text());  // a value, maybe empty
  const int children = static_cast<int>(random() % 5);
  for (int i = 0; i < children; ++i) {
    // A third of the object keys are "k", so duplicates are common. text() may also return an
    // empty key, which mixes named and unnamed children in one node.
    const std::string key = kind == 1 ? std::string() : (random() % 3 == 0 ? std::string("k") : text());
    tree.push_back(std::make_pair(key, RandomTree(random, depth + 1)));
  }
  return tree;
}

TEST(PTreeToJSONTest, WritesWhatTheBoostWriterWrote) {
  struct Case {
    const char* name;
    ptree tree;
  };
  // Strings holding a NUL are built with an explicit length ("a\0b", 3) or by AllBytes; a plain
  // literal would be cut at the NUL before it reached the writer.
  std::vector<Case> cases = {
      {"empty", ptree()},
      {"root value only", Val("v")},
      {"all bytes as values", Obj({{"", Val(AllBytes(0, 127))}, {"", Val(AllBytes(128, 255))}})},
      {"all bytes as keys", Obj({{AllBytes(1, 127), Val("x")}, {AllBytes(128, 255), Val("")}})},
      {"nul inside a value", Obj({{"n", Val(std::string("a\0b", 3))}})},
      {"mixed keys are an object", Obj({{"", Val("1")}, {"k", Val("2")}})},
      {"empty nodes everywhere", Obj({{"", ptree()}, {"", Obj({{"e", ptree()}})}})},
      {"deep arrays", Obj({{"", Obj({{"", Obj({{"", Val("x")}})}})}})},
      {"dotted keys stay keys", Obj({{"a.b", Val("1")}})},
  };
  // The writer takes plain text in words of eight bytes: one byte to escape at
  // every place of such words, and bytes from 0x7F up that stay as they are.
  for (const char special : {'"', '/', '\\', '\x1f', '\0', '\x7f', '\x80', '\xff'}) {
    // Nineteen bytes are two words of eight and a tail of three, so the special byte visits each
    // place of both words (0 to 7, 8 to 15) and of the tail (16 to 18). The text serves as key and
    // as value.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = special;
      cases.push_back({"one special byte in a long string", Obj({{text, Val(text)}})});
    }
  }
  // The seed is fixed and the output of mt19937 is laid down by the standard, so a failing random
  // tree comes back on the next run.
  std::mt19937 random(15);
  for (int i = 0; i < 300; ++i) {
    cases.push_back({"random", RandomTree(random, 1)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restapi::PTreeToJSON(c.tree), testsupport::ReferenceJson(c.tree));
  }
}

TEST(PTreeToJSONTest, OutputParsesBackToTheSameValues) {
  ptree tree = Obj({{"a", Val("x ]")}, {"b", Val("\" \\ / \n ] }")}});
  std::istringstream in(restapi::PTreeToJSON(tree));
  ptree parsed;
  boost::property_tree::read_json(in, parsed);
  // Tree equality covers data, keys and the order of children, so a lost or moved member fails
  // here too.
  EXPECT_EQ(parsed, tree);
}

// The handler logs the exception's type and text: both stay what they were.
TEST(PTreeToJSONTest, UnrepresentableTreeFails) {
  ptree tree = Obj({{"a", Obj({{"b", Val("1")}})}});
  // put_value changes the node in place and keeps its children, so "a" now has both a value and a
  // child, for which JSON has no form.
  tree.get_child("a").put_value("both");
  std::string reference_type;
  std::string reference_text;
  try {
    // Should the reference not throw, both strings stay empty and the comparisons below fail, so
    // the test cannot pass by accident.
    testsupport::ReferenceJson(tree);
  } catch (const std::exception& e) {
    // The exception is caught by reference, so typeid gives the type that was thrown and not
    // std::exception.
    reference_type = typeid(e).name();
    reference_text = e.what();
  }
  try {
    restapi::PTreeToJSON(tree);
    FAIL() << "nothing thrown";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("ptree contains data that cannot be represented in JSON format"),
              std::string::npos);
    EXPECT_EQ(e.what(), reference_text);
    EXPECT_EQ(typeid(e).name(), reference_type);
  }
  ptree root_with_value = Obj({{"a", Val("1")}});
  // A root value alone is ignored and gives [], but next to children it is an error, as in any
  // other node.
  root_with_value.put_value("v");
  EXPECT_THROW(restapi::PTreeToJSON(root_with_value), std::exception);
}

TEST(HTTPResponseCodeStringTest, PhrasesAndClassFallbacks) {
  // A code without a phrase of its own takes the name of its hundred: 150 gives "Information", 420
  // "Client Error". Anything outside 100 to 599 gives an empty string, negative numbers included.
  const std::pair<int, const char*> cases[] = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {204, "No Content"}, {226, "IM used"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {404, "Not Found"}, {408, "Request Time-out"},
      {418, "I am a teapot"}, {422, "Unproccessable entity"}, {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {511, "Network Authentication Required"},
      {150, "Information"}, {299, "Success"}, {306, "Redirection"}, {420, "Client Error"}, {509, "Server Error"},
      {599, "Server Error"}, {99, ""}, {600, ""}, {0, ""}, {-200, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restapi::HTTPResponseCodeString(c.first), c.second) << c.first;
  }
}

TEST(RequestTypeStringTest, NamesAndUnknown) {
  EXPECT_EQ(restapi::RequestTypeString(restapi::GET), "GET");
  EXPECT_EQ(restapi::RequestTypeString(restapi::POST), "POST");
  EXPECT_EQ(restapi::RequestTypeString(restapi::PUT), "PUT");
  EXPECT_EQ(restapi::RequestTypeString(restapi::DELETE), "DELETE");
  EXPECT_EQ(restapi::RequestTypeString(restapi::OPTIONS), "OPTIONS");
  // Numbers that stand for no request type, one of them negative, must give a name as well and not
  // read past the known ones.
  EXPECT_EQ(restapi::RequestTypeString(static_cast<restapi::RequestType>(7)), "unknown");
  EXPECT_EQ(restapi::RequestTypeString(static_cast<restapi::RequestType>(-1)), "unknown");
}

// An independent rendering to compare with, in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string Format(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &utc);  // C locale: this test never changes it
  return text;
}

TEST(HTTPDateTest, CurrentTimeInHttpFormat) {
  // The second may change while HTTPDate() runs, so the clock is read on both sides of the call
  // and a match with any second in between will do.
  std::time_t before = std::time(nullptr);
  std::string date = restapi::HTTPDate();
  std::time_t after = std::time(nullptr);
  bool matches = false;
  for (std::time_t t = before; t <= after; ++t) matches = matches || date == Format(t);
  EXPECT_TRUE(matches) << date;
}

TEST(RESTRequestHandlerTest, NeedsARoot) {
  // A null root is refused when the handler is made, not at the first request.
  EXPECT_THROW(restapi::RESTRequestHandler("/api/", nullptr), std::invalid_argument);
}

}  // namespace
