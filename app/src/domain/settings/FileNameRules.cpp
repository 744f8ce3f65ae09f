#include "domain/settings/FileNameRules.h"

namespace domain {

namespace {

const char* const kUpdateImageName = "update.img";
const unsigned long long kMaxUpdateImageSize = 100ull * 1024 * 1024;
const char* const kFileNameCharacters = "/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

}  // namespace

FileManager::ValidationStatus ValidateFileName(const std::string& item, unsigned long long /*size*/) {
  if (item.empty()) {
    return FileManager::VALID;
  }
  const std::string::size_type dot = item.rfind('.');
  const std::string::size_type slash = item.rfind('/');
  if (dot != std::string::npos) {
    // A dot in a directory name, a name that starts with a dot (hidden files, "..").
    if (slash != std::string::npos && slash > dot) {
      return FileManager::INVALID_NAME;
    }
    if (slash != std::string::npos && dot == slash + 1) {
      return FileManager::INVALID_NAME;
    }
    if (item[0] == '.' && slash == std::string::npos) {
      return FileManager::INVALID_NAME;
    }
  }
  const std::string base = dot == std::string::npos ? item : item.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : item.substr(dot + 1);
  if (base.empty()) {
    return FileManager::INVALID_NAME;
  }
  if (base.find_first_not_of(kFileNameCharacters) != std::string::npos ||
      extension.find_first_not_of(kFileNameCharacters) != std::string::npos) {
    return FileManager::INVALID_NAME;
  }
  return FileManager::VALID;
}

FileManager::ValidationStatus ValidateUpdateImage(const std::string& item, unsigned long long size) {
  if (item != kUpdateImageName) {
    return FileManager::INVALID_NAME;
  }
  if (size > kMaxUpdateImageSize) {
    return FileManager::INVALID_SIZE;
  }
  return FileManager::VALID;
}

FileManager::ValidationStatus ValidateUpdateAreaItem(const std::string& item, unsigned long long size) {
  return item.empty() ? FileManager::VALID : ValidateUpdateImage(item, size);
}

FileManager::ValidationStatus ValidateAreaRoot(const boost::filesystem::path& /*root*/, unsigned long long /*size*/) {
  return FileManager::VALID;
}

}  // namespace domain
