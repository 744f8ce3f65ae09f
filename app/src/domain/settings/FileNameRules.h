#pragma once
// Which names and sizes the box's file areas take, on top of the file manager's own rule
// that every request stays below its root. Pure: the application binds them to its areas
// and logs their verdicts.

#include <boost/filesystem/path.hpp>
#include <string>

#include "domain/settings/FileManager.h"

namespace domain {

// Configuration and log areas: letters, digits, '_' and '/', with at most one extension
// after the last dot; no name starts with a dot and no directory name holds one, so "."
// and ".." never pass. "" (the root itself) passes. The size is not judged.
FileManager::ValidationStatus ValidateFileName(const std::string& item, unsigned long long size);

// The update area: "update.img" only (INVALID_NAME, whatever the size), at most 100 MiB
// (INVALID_SIZE).
FileManager::ValidationStatus ValidateUpdateImage(const std::string& item, unsigned long long size);

// What the update area's resource judges: its root ("") passes, so that the area lists
// like every other one; any other item as ValidateUpdateImage.
FileManager::ValidationStatus ValidateUpdateAreaItem(const std::string& item, unsigned long long size);

// Every area's root takes files of any size.
FileManager::ValidationStatus ValidateAreaRoot(const boost::filesystem::path& root, unsigned long long size);

}  // namespace domain
