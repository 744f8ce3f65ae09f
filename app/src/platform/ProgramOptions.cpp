/*
 * Merges command-line words, a JSON file and defaults into one property tree. Parsed words are
 * also kept in a map of their own, because reading a file swaps out the whole tree and the command
 * line must then be put back on top. Defaults only fill gaps, so they belong after the file: a
 * file read later would discard them.
 */
#include "platform/ProgramOptions.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <system_error>

#include "platform/ConfigFileError.h"
#include "util/DottedKey.h"
#include "util/JsonFile.h"
#include "util/NestingDepth.h"
#include "util/WholeFile.h"

namespace platform {

namespace pt = boost::property_tree;

namespace {

// The column (from 1, in bytes) of the character at offset, which lies in text or
// just past its end.
unsigned long ColumnAt(const std::string& text, std::streamoff offset) {
  // A negative offset, which a failed seek gives, counts as the end of the text.
  const size_t end = offset < 0 ? text.size() : std::min(static_cast<size_t>(offset), text.size());
  // The search starts before end, so a newline at the offset itself still belongs to the line it
  // closes. For "{\n  x" and offset 4, the newline is at 1 and the column is 4 - 2 + 1 = 3.
  const size_t newline = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  return static_cast<unsigned long>(end - (newline == std::string::npos ? 0 : newline + 1) + 1);
}

}  // namespace

std::shared_ptr<ProgramOptions> ProgramOptions::Create() {
  return std::shared_ptr<ProgramOptions>(new ProgramOptions());
}

bool ProgramOptions::ParseProgramOption(const std::string& word, std::string& key, std::string& value) {
  if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
    return false;
  }
  const std::string::size_type equals = word.find('=');
  // Only the first '=' splits: "--a.b=c=d" gives key "a.b" and value "c=d". The subtraction cannot
  // wrap, since the first two characters are dashes.
  const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  // "--a.=1" or "--=1" names no option: it stays a plain argument.
  if (!util::IsDottedKey(name)) {
    return false;
  }
  key = name;
  if (equals == std::string::npos) {
    value.clear();
  } else {
    value = word.substr(equals + 1);
  }
  return true;
}

void ProgramOptions::AddCmdLineOptions(const int& argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) {
      continue;
    }
    const std::string word(argv[i]);
    std::string key;
    std::string value;
    if (ParseProgramOption(word, key, value)) {
      // When an option is repeated, its last value wins.
      cmdline_options_[key] = value;
    } else {
      arguments_.push_back(word);
    }
  }
  OverwriteUnifiedOptions(cmdline_options_);
}

void ProgramOptions::OverwriteUnifiedOptions(const std::map<std::string, std::string>& options) {
  for (const auto& option : options) {
    // put changes only the node's own value, so children already under that key survive.
    options_.put(pt::ptree::path_type(option.first, '.'), option.second);
  }
}

bool ProgramOptions::HasOption(std::string key) {
  if (key.empty()) {
    return false;
  }
  // Any existing node counts, including a section or an option with an empty value.
  return static_cast<bool>(options_.get_optional<std::string>(pt::ptree::path_type(key, '.')));
}

std::vector<std::string> ProgramOptions::GetArguments() { return arguments_; }

bool ProgramOptions::AddJsonFile(std::string path) {
  try {
    pt::ptree file_options;
    // The file's nesting is checked before the recursive reader runs.
    util::ReadJsonFile(path, file_options);
    // Reached only after a complete parse, so a failure leaves the store untouched.
    options_.swap(file_options);
    OverwriteUnifiedOptions(cmdline_options_);
    return true;
  } catch (const pt::ptree_error& e) {
    std::cerr << "ptree_error exception caught during read_json: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Unknown exception caught during read_json." << std::endl;
  }
  return false;
}

bool ProgramOptions::AddConfigFile(std::string path) {
  std::string text;
  if (!util::ReadWholeFile(path, text)) {
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      // No file at all: the built-in values apply, reported as they always were.
      return AddJsonFile(path);
    }
    throw ConfigFileError(path, "cannot be read: " + std::system_category().message(error));
  }
  // The recursive reader must not see a text nested deeper than any configuration.
  if (!util::NestsWithin(text, util::Notation::kJson)) {
    throw ConfigFileError(path, util::TooDeeplyNested());
  }
  pt::ptree file_options;
  std::istringstream stream(text);
  try {
    pt::read_json(stream, file_options);
  } catch (const pt::json_parser_error& e) {
    // The reader names the line only; where it stopped reading gives the column.
    const std::streamoff stop = stream.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    // message() is used because what() would repeat the line in its own format.
    throw ConfigFileError(path, e.line(), ColumnAt(text, stop), e.message());
  }
  options_.swap(file_options);
  OverwriteUnifiedOptions(cmdline_options_);
  return true;
}

void ProgramOptions::AddDefaultValues(pt::ptree defaults) {
  for (const auto& top : defaults) {
    const std::string& key = top.first;
    if (!HasOption(key)) {
      // An absent top-level key takes its whole default subtree.
      options_.put_child(pt::ptree::path_type(key, '.'), top.second);
      continue;
    }
    for (const auto& child : top.second) {
      const std::string child_key = key + "." + child.first;
      // Filling goes no deeper than this level: with web.port set, a default web.host is added,
      // but a child already present keeps its subtree unchanged.
      if (!HasOption(child_key)) {
        options_.put_child(pt::ptree::path_type(child_key, '.'), child.second);
      }
    }
  }
}

std::string ProgramOptions::GetOptionValueImpl(std::string key) {
  // Throws when the key is absent, so GetOptionValue asks HasOption first.
  return options_.get<std::string>(pt::ptree::path_type(key, '.'));
}

}  // namespace platform
