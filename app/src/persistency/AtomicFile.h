#pragma once
// Replacing a file so that a crash, a power cut or a full disk never leaves it
// missing or truncated.

#include <string>
#include <system_error>

namespace persistency {

class AtomicWriteError : public std::system_error {
 public:
  // Where it failed: creating the temporary file, filling and flushing it, or
  // putting it in place of the target.
  enum Stage { OPEN, WRITE, COMMIT };

  AtomicWriteError(Stage stage, int errno_value, const std::string& what)
      : std::system_error(errno_value, std::generic_category(), what), stage_(stage) {}

  Stage GetStage() const { return stage_; }

 private:
  Stage stage_;
};

// Name of the temporary file that ReplaceFileAtomically uses for path: path + ".tmp",
// in the same directory (a rename is atomic only within one file system).
std::string TemporaryPathFor(const std::string& path);

// Writes content to the temporary file, flushes it to disk, renames it over path and
// flushes the directory. On failure the temporary file is removed, path is left as it
// was and AtomicWriteError is thrown. Callers serialise writes to the same path.
void ReplaceFileAtomically(const std::string& path, const std::string& content);

}  // namespace persistency
