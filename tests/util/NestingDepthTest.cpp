// The nesting check against the readers it protects: for every text the readers take,
// the check must agree with the depth of the tree they build; for texts built to fool
// a simpler count (quotes in element names, a "/>" inside an attribute value, markup
// skipped by one and not the other) it must count at least as deep as the reader goes.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/NestingDepth.h"

namespace {

namespace pt = boost::property_tree;
using util::Notation;

std::string Repeat(const std::string& part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += part;
  }
  return text;
}

// Levels of a tree read by a reader; the XML reader's attribute and comment nodes are
// not elements.
std::size_t Depth(const pt::ptree& tree) {
  std::size_t deepest = 0;
  for (const auto& child : tree) {
    if (child.first != "<xmlattr>" && child.first != "<xmlcomment>") {
      deepest = std::max(deepest, 1 + Depth(child.second));
    }
  }
  return deepest;
}

// The depth the reader builds; 0 when it refuses the text.
std::size_t ReaderDepth(const std::string& text, Notation notation) {
  pt::ptree tree;
  std::istringstream in(text);
  try {
    if (notation == Notation::kJson) {
      pt::read_json(in, tree);
    } else {
      pt::read_xml(in, tree, 0);
    }
  } catch (const pt::file_parser_error&) {
    return 0;
  }
  return Depth(tree);
}

struct Case {
  const char* what;
  Notation notation;
  std::string text;
  bool within;  // of a limit of 4
};

TEST(NestingDepth, CountsAsTheReadersDescend) {
  const std::size_t kLimit = 4;
  const Case cases[] = {
      {"JSON at the limit", Notation::kJson, R"({"a": [{"b": [1]}]})", true},
      {"JSON one beyond", Notation::kJson, R"({"a": [{"b": [[1]]}]})", false},
      {"JSON siblings do not add up", Notation::kJson, "[" + Repeat("[[1]],", 50) + "[]]", true},
      {"JSON brackets in strings", Notation::kJson, R"(["[[[[{{{{", "\"[[[[[", {"{{{{": "]]]]"}])", true},
      {"JSON escaped backslash ends the string", Notation::kJson, R"(["\\", [[[[1]]]]])", false},
      {"JSON unterminated string", Notation::kJson, R"([["[[[[[[)", true},
      {"JSON deep but refused anyway", Notation::kJson, Repeat("[", 5), false},
      {"XML at the limit", Notation::kXml, "<a><b><c><d>x</d></c></b></a>", true},
      {"XML one beyond", Notation::kXml, "<a><b><c><d><e/></d></c></b></a>", false},
      {"XML empty-element tags are a level holding none", Notation::kXml,
       "<a><b><c>" + Repeat("<d/><d />", 100) + "<d x='1'/></c></b></a>", true},
      {"XML siblings do not add up", Notation::kXml, "<a>" + Repeat("<b><c><d/></c></b>", 50) + "</a>", true},
      {"XML declaration, comments, CDATA and PI", Notation::kXml,
       "<?xml version=\"1.0\"?><!-- <a><a><a><a><a> --><a><![CDATA[<a><a><a><a><a>]]><?pi <a><a><a><a><a>?>"
       "<b><c>x</c></b></a>",
       true},
      {"XML DOCTYPE with a bracketed subset", Notation::kXml,
       "<!DOCTYPE a [<!ELEMENT a ANY> [<a><a><a><a><a>]]><a><b/></a>", true},
      {"XML other <! markup ends at its first '>'", Notation::kXml, "<!x [><a><b><c><d><e/></d></c></b></a>",
       false},
      {"XML attribute values hide tags", Notation::kXml,
       "<a x=\"<a><a><a><a><a>\" y='<b><b><b><b><b>'><b/></a>", true},
      {"XML \"/>\" inside a value is not the tag's end", Notation::kXml, Repeat("<a x=\"/>\">", 5), false},
      {"XML quotes in element names", Notation::kXml, Repeat("<a\">", 5), false},
      {"XML blanks around the attribute", Notation::kXml, Repeat("<a \n x \t= 'v' >", 5), false},
      {"XML closing tags with blanks", Notation::kXml,
       Repeat("<a>", 3) + Repeat("</a >", 3) + Repeat("<a>", 4) + Repeat("</a>", 4), true},
      {"XML the reader stops at a tag without a name", Notation::kXml, "<a>< b>" + Repeat("<a>", 10), true},
      {"XML the reader stops at a NUL in a value", Notation::kXml, std::string("<a x=\"\0\">", 9) + Repeat("<a>", 10),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(util::NestsWithin(c.text, c.notation, kLimit), c.within);
    // Never less deep than the reader: what it reads to more levels than the limit is refused.
    if (ReaderDepth(c.text, c.notation) > kLimit) {
      EXPECT_FALSE(c.within);
    }
  }
}

// Documents the readers take, built at random of the constructs the two grammars turn
// on (quotes in names and values, markup that hides tags, empty-element tags), half of
// them then damaged by a token put in or cut out somewhere: whatever a reader reads to
// more levels than the limit, the check refuses.
class RandomDocuments {
 public:
  explicit RandomDocuments(unsigned seed) : random_(seed) {}

  std::string Xml() {
    std::string text = Pick({"", "<?xml version='1.0'?>", "<!DOCTYPE a [<!ENTITY x 'y'> [<a>]]>", "<!x [>"});
    return Damaged(text + Element(Below(7)), {"<a>", "</a>", "\"", "'", "/", ">", "<!--", "]]>", "?>", "["});
  }

  std::string Json() { return Damaged(Value(Below(7)), {"[", "]", "{", "}", "\"", "\\", ","}); }

 private:
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::string Pick(const std::vector<std::string>& choices) { return choices[Below(choices.size())]; }

  std::string Element(std::size_t levels) {
    const std::string name = Pick({"a", "a\"", "b'", "c"});
    std::string tag = "<" + name + Pick({"", " x=\"/>\"", " x='>'", " y = \"<a>'\"", " z='\"<a>'"});
    if (levels == 0 || Below(5) == 0) {
      return tag + Pick({"/>", " />"});
    }
    std::string content;
    for (std::size_t i = Below(4); i > 0; --i) {
      content += Pick({"t", "<!--<a>-->", "<![CDATA[<a>]]>", "<?p <a>?>", "<e x='/>'/>"});
    }
    content += Element(levels - 1);
    return tag + ">" + content + "</" + name + Pick({">", " >"});
  }

  std::string Value(std::size_t levels) {
    if (levels == 0 || Below(5) == 0) {
      return Pick({"1", "\"[{\"", "\"\\\"[\"", "\"\\\\\"", "true"});
    }
    const bool array = Below(2) == 0;
    std::string items;
    for (std::size_t i = Below(3); i > 0; --i) {
      items += (array ? "" : "\"k\":") + Value(0) + ",";
    }
    items += (array ? "" : "\"[\":") + Value(levels - 1);
    return array ? "[" + items + "]" : "{" + items + "}";
  }

  std::string Damaged(std::string text, const std::vector<std::string>& tokens) {
    if (Below(2) == 0) {
      const std::size_t at = Below(text.size() + 1);
      if (Below(2) == 0) {
        text.insert(at, Pick(tokens));
      } else {
        text.erase(at, 1 + Below(3));
      }
    }
    return text;
  }

  std::mt19937 random_;
};

TEST(NestingDepth, NeverCountsLessDeepThanTheReaderOnRandomDocuments) {
  const std::size_t kLimit = 3;
  RandomDocuments documents(20240611);
  for (const Notation notation : {Notation::kXml, Notation::kJson}) {
    SCOPED_TRACE(notation == Notation::kJson ? "JSON" : "XML");
    std::size_t deep = 0;
    std::size_t shallow = 0;
    for (int round = 0; round < 20000; ++round) {
      const std::string text = notation == Notation::kXml ? documents.Xml() : documents.Json();
      const std::size_t depth = ReaderDepth(text, notation);
      if (depth > kLimit) {
        ++deep;
        ASSERT_FALSE(util::NestsWithin(text, notation, kLimit)) << text;
      } else if (depth > 0) {
        ++shallow;
        // What the XML reader takes is counted exactly (a JSON [] is a level of the
        // text but none of the tree).
        if (notation == Notation::kXml) {
          ASSERT_TRUE(util::NestsWithin(text, notation, kLimit)) << text;
        }
      }
    }
    // The rounds reached both sides of the limit.
    EXPECT_GT(deep, 1000u);
    EXPECT_GT(shallow, 1000u);
  }
}

TEST(NestingDepth, StoredLimitAndItsMessage) {
  for (const Notation notation : {Notation::kJson, Notation::kXml}) {
    SCOPED_TRACE(notation == Notation::kJson ? "JSON" : "XML");
    const auto nested = [notation](std::size_t levels) {
      return notation == Notation::kJson ? Repeat("[", levels) + Repeat("]", levels)
                                         : Repeat("<a>", levels) + Repeat("</a>", levels);
    };
    EXPECT_TRUE(util::NestsWithin(nested(util::kMaxNesting), notation));
    EXPECT_EQ(ReaderDepth(nested(util::kMaxNesting), notation), notation == Notation::kJson ? 63u : 64u);
    EXPECT_FALSE(util::NestsWithin(nested(util::kMaxNesting + 1), notation));
    // Deep enough to overflow the reader's stack: only counted.
    EXPECT_FALSE(util::NestsWithin(nested(200000), notation));
  }
  EXPECT_EQ(util::TooDeeplyNested(), "nested more than 64 levels deep");
}

}  // namespace
