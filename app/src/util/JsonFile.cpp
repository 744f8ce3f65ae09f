#include "util/JsonFile.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "util/NestingDepth.h"
#include "util/WholeFile.h"

namespace util {

namespace pt = boost::property_tree;

void ReadJsonFile(const std::string& path, pt::ptree& tree) {
  std::string text;
  if (!ReadWholeFile(path, text)) {
    throw pt::json_parser_error("cannot open file", path, 0);
  }
  if (!NestsWithin(text, Notation::kJson)) {
    throw pt::json_parser_error(TooDeeplyNested(), path, 0);
  }
  std::istringstream json(text);
  pt::ptree read;
  try {
    pt::read_json(json, read);
  } catch (const pt::json_parser_error& e) {
    throw pt::json_parser_error(e.message(), path, e.line());
  }
  tree.swap(read);
}

}  // namespace util
