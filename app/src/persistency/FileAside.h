#pragma once
// Keeping a file that cannot be used (for example a damaged store) for diagnosis
// instead of overwriting or deleting it.

#include <string>

namespace persistency {

// Renames path to path + "." + label + "-" + the UTC time (YYYYMMDDTHHMMSSZ), with
// "-2", "-3", ... appended when that name is taken: an earlier file set aside is
// never replaced. The new name stays in the same directory (no copy, no partial
// file). Returns the new path; throws std::system_error when the rename fails.
std::string MoveAside(const std::string& path, const std::string& label);

}  // namespace persistency
