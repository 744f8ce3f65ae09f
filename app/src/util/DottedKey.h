#pragma once
// Keys that name a place in a property tree by dotted segments ("server.listen"), as
// options on the command line, query and form fields and request headers do.

#include <string>

namespace util {

// False for a key with an empty segment ("", "a.", ".a", "a..b"): it names no place,
// and the tree library asserts on some of them (a trailing dot), so such keys are
// turned away before they reach a tree.
inline bool IsDottedKey(const std::string& key) {
  return !key.empty() && key.front() != '.' && key.back() != '.' && key.find("..") == std::string::npos;
}

}  // namespace util
