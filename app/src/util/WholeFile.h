#pragma once
// Reading a small file (a configuration, an interface file) at once.

#include <string>

namespace util {

// The whole content of the file at path, appended to text. False when it cannot be
// opened or read; errno then says why (ENOENT when it does not exist, EISDIR for a
// directory) and text may hold a part.
bool ReadWholeFile(const std::string& path, std::string& text);

}  // namespace util
