#pragma once
// Reading a JSON file the box keeps (the configuration file, an error list) with its
// nesting checked first (see NestingDepth.h).

#include <boost/property_tree/ptree_fwd.hpp>
#include <string>

namespace util {

// As boost's read_json(path, tree), and with the same errors (json_parser_error naming
// path and the line), plus one for a file that nests deeper than kMaxNesting: then the
// recursive reader never runs. tree is left as it was on every error.
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);

}  // namespace util
