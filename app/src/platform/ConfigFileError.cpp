/*
 * Composes the message text for std::runtime_error; only the constructor that is given a place
 * sets the line and column, which otherwise stay 0.
 */
#include "platform/ConfigFileError.h"

namespace platform {

ConfigFileError::ConfigFileError(const std::string& path, const std::string& reason)
    : std::runtime_error(path + ": " + reason) {}

ConfigFileError::ConfigFileError(const std::string& path, unsigned long line, unsigned long column,
                                 const std::string& reason)
    : std::runtime_error(path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + reason),
      line_(line),
      column_(column) {}

}  // namespace platform
