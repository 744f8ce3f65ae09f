/*
 * Serves the files below one root directory for reading, listing, uploading and deleting. The
 * "item" of a request passes the validators, is resolved to a path and compared with root_; the
 * directories are then opened again from the root, name by name and without following links, and
 * the work is done relative to those descriptors. Uploads grow under a temporary name beside their
 * target and are renamed when complete; the constructor removes remnants of earlier ones. root_
 * must be canonical before a request arrives, because the comparisons rely on it. Failures leave
 * as exceptions.
 */
#include "domain/settings/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <vector>

#include "util/FileDescriptor.h"
#include "util/LocalTime.h"
#include "util/Log.h"

namespace domain {

namespace fs = boost::filesystem;
using remoteitf::CallParameter;

namespace {

using util::UniqueFd;

// Takes the error from errno, so nothing that may change errno can come between the failed call
// and this one. Callers that detect an error themselves set errno first.
[[noreturn]] void ThrowErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, boost::system::error_code(errno, boost::system::system_category()));
}

std::string PathText(const fs::path& path) {
  std::ostringstream out;
  out << path;  // double quotes, '&' before '"' and '&'
  return out.str();
}

// The names of path below root (path must have root as element-wise prefix).
std::vector<std::string> ComponentsBelow(const fs::path& root, const fs::path& path) {
  // Both iterators advance together until the root is used up. With root /srv/files, the path
  // /srv/files/a/b.txt gives "a" and "b.txt"; the root itself gives an empty list.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
  }
  std::vector<std::string> names;
  for (; p != path.end(); ++p) {
    names.push_back(p->string());
  }
  return names;
}

// Opens the directory root/names... without following any symbolic link below root;
// with create, missing directories are made on the way.
UniqueFd OpenDirectoryBelow(const fs::path& root, const std::vector<std::string>& names, bool create) {
  // Only the root is opened by its full path. Each later name is opened relative to the directory
  // before it, so renaming a directory meanwhile cannot lead the walk elsewhere.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    ThrowErrno("open", root);
  }
  fs::path walked = root;
  for (const auto& name : names) {
    walked /= name;
    // O_NOFOLLOW does not stop "..", which is no link and would climb out of the directory just
    // opened.
    if (name == "." || name == ".." || name.empty()) {
      errno = EINVAL;
      ThrowErrno("open", walked);
    }
    // EEXIST is the normal case of a directory that is already there, or that a parallel upload
    // has just made. Whether it really is a directory shows in the openat that follows.
    if (create && ::mkdirat(dir.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      ThrowErrno("create_directory", walked);
    }
    UniqueFd next(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) {
      ThrowErrno("open", walked);
    }
    dir = std::move(next);
  }
  return dir;
}

// The name an upload has beside its target until it is complete.
const char* const kUnfinishedPrefix = ".upload.";
const char* const kUnfinishedSuffix = ".tmp";

// Between prefix and suffix there must be digits and nothing else. In ".upload.123.tmp" the first
// non-digit after the prefix is at 11, which is 15 - 4, so it matches; in ".upload.12a.tmp" it is
// at 10, so it does not.
bool IsUnfinishedUpload(const std::string& name) {
  const size_t prefix = std::strlen(kUnfinishedPrefix);
  const size_t suffix = std::strlen(kUnfinishedSuffix);
  return name.size() > prefix + suffix && name.compare(0, prefix, kUnfinishedPrefix) == 0 &&
         name.compare(name.size() - suffix, suffix, kUnfinishedSuffix) == 0 &&
         name.find_first_not_of("0123456789", prefix) == name.size() - suffix;
}

// Copies the size bytes of the open file in into dir/name: written beside the target and
// renamed over it, so a failed upload never leaves the previous file damaged or missing.
void CopyInto(int in, unsigned long long size, int dir, const std::string& name, const fs::path& target) {
  std::random_device random;
  const std::string temp_name = kUnfinishedPrefix + std::to_string(random()) + kUnfinishedSuffix;
  // O_EXCL turns a clash of random names into an error instead of writing into another running
  // upload. The file is made in the target's own directory because a rename works only within one
  // file system.
  UniqueFd out(::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.Get() < 0) {
    ThrowErrno("copy_file", target);
  }
  // errno is kept across unlinkat, which could overwrite it, so the exception names the original
  // cause.
  auto fail = [&](const char* what) {
    const int saved = errno;
    ::unlinkat(dir, temp_name.c_str(), 0);
    errno = saved;
    ThrowErrno(what, target);
  };
  // On the heap: civetweb's worker threads have only 100 KiB of stack.
  std::vector<char> buffer(64 * 1024);
  unsigned long long copied = 0;
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      fail("copy_file");
    }
    if (got == 0) {
      break;
    }
    if (!util::WriteAll(out.Get(), buffer.data(), static_cast<size_t>(got))) {
      fail("copy_file");
    }
    copied += static_cast<unsigned long long>(got);
  }
  // What the validators judged is what is stored, or nothing is.
  if (copied != size) {
    // No call has failed here, so errno is set by hand for ThrowErrno to report.
    errno = EIO;
    fail("copy_file");
  }
  // The data must be on disk before the rename; otherwise a power cut could leave the final name
  // with incomplete content. Release gives the descriptor up, so it is closed once and an error of
  // close is still seen.
  if (::fsync(out.Get()) != 0 || ::close(out.Release()) != 0) {
    fail("copy_file");
  }
  // An existing empty directory of that name goes, as a file would.
  struct stat existing {};
  // A file cannot be renamed over a directory, so the directory has to go first. AT_REMOVEDIR
  // takes empty ones only: with a full one the call fails, the temporary file is removed and the
  // directory stays. A link of that name is not followed; the rename replaces it.
  if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode) &&
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
    fail("remove");
  }
  // The rename is atomic: whoever opens the name gets either the old file or the complete new one.
  if (::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
    fail("copy_file");
  }
}

// One entry of a listing with details: {"type":..., "size":... (files), "modified":...};
// an entry that cannot be looked at (a dangling link) has its type only.
boost::property_tree::ptree DetailedEntry(const char* type, const struct stat* st) {
  boost::property_tree::ptree entry;
  entry.push_back(std::make_pair("type", boost::property_tree::ptree(type)));
  if (st != nullptr) {
    if (!S_ISDIR(st->st_mode)) {
      entry.push_back(std::make_pair("size", boost::property_tree::ptree(std::to_string(st->st_size))));
    }
    entry.push_back(std::make_pair("modified", boost::property_tree::ptree(util::LocalTimeText(st->st_mtime))));
  }
  return entry;
}

// An item that ends in a slash, such as "docs/", has "." or an empty last element, depending on
// Boost's path version; both are refused here.
bool IsUsableName(const fs::path& name) {
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

FileManager::FileManager(std::string id, fs::path root, FileValidator file_validator,
                         SystemValidator system_validator, std::shared_ptr<ILogClient> log_client)
    : remoteitf::Resource(std::move(id)),
      log_(log4cpp::Category::getInstance("FileManager")),
      file_validator_(std::move(file_validator)),
      system_validator_(std::move(system_validator)),
      log_client_(std::move(log_client)) {
  util::ScopeTrace trace(log_, "FileManager");
  if (!fs::exists(root)) {
    OSTREL_LOG(log_, log4cpp::Priority::INFO, "Root path " << root << " for file manager does not exist.");
    fs::create_directories(root);
    OSTREL_LOG(log_, log4cpp::Priority::INFO, "Root path " << root << " created.");
  }
  // Must follow the creation, since canonical needs an existing path. Targets are canonical too,
  // and EnsurePathIsBelowRoot compares them element by element, so a link or ".." left in root_
  // would make valid targets fail.
  root_ = fs::canonical(root, fs::current_path());
  OSTREL_LOG(log_, log4cpp::Priority::INFO, "Root path for file manager is " << root_);
  RemoveUnfinishedUploads();
}

FileManager::~FileManager() { log_.info("Destroying file manager"); }

FileManager::Ptr FileManager::Create(std::string id, fs::path root, FileValidator file_validator,
                                     SystemValidator system_validator, std::shared_ptr<ILogClient> log_client) {
  return std::make_shared<FileManager>(std::move(id), std::move(root), std::move(file_validator),
                                       std::move(system_validator), std::move(log_client));
}

// A missing "item" becomes an empty string and is left to the validators; only a request without
// data throws here.
std::string FileManager::GetRequestItem(const std::vector<CallParameter>& params) {
  auto request = remoteitf::FindRequestParameters(params);
  if (!request) {
    throw std::invalid_argument("no request data");
  }
  return request->get<std::string>("item", "");
}

// Uploads cut off by a crash or power cut left their temporary files; nobody else
// writes these names, so whatever carries one is a remnant.
void FileManager::RemoveUnfinishedUploads() {
  boost::system::error_code ec;
  fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
  // Errors go to ec instead of being thrown. One that ends the walk early costs a warning below,
  // and the file manager still starts.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // symlink_status looks at the entry itself, so a link that carries such a name is left alone.
    if (IsUnfinishedUpload(path.filename().string()) && fs::is_regular_file(it->symlink_status())) {
      boost::system::error_code removed;
      fs::remove(path, removed);
      if (removed) {
        OSTREL_LOG(log_, log4cpp::Priority::WARN,
                   "Could not remove unfinished upload " << path << ": " << removed.message());
      } else {
        OSTREL_LOG(log_, log4cpp::Priority::INFO, "Removed unfinished upload " << path);
      }
    }
  }
  if (ec) {
    OSTREL_LOG(log_, log4cpp::Priority::WARN,
               "Could not look for unfinished uploads below " << root_ << ": " << ec.message());
  }
}

fs::path FileManager::CanonicalItem(const std::string& item) {
  try {
    // Resolves links, "." and "..", and needs the whole path to exist. An absolute item ignores
    // root_, so the result may lie outside it and callers must pass it to EnsurePathIsBelowRoot.
    return fs::canonical(item, root_);
  } catch (const fs::filesystem_error& error) {
    // Only a missing path becomes NotFound; other errors, such as denied access, go on unchanged.
    if (error.code() != boost::system::errc::no_such_file_or_directory) {
      throw;
    }
    OSTREL_THROW(remoteitf::NotFound, "Item '" + item + "' does not exist.");
  }
}

void FileManager::ValidateUpload(const std::string& item, unsigned long long size) {
  if (file_validator_(item, size) != VALID) {
    throw std::invalid_argument("Target file name is not valid");
  }
  if (system_validator_(root_, size) != VALID) {
    throw std::invalid_argument("System validator does not allow saving file");
  }
}

// Applies the checks of Add to a size alone, before there is a file to look at. Add repeats them
// with the size of the file it stores.
void FileManager::CheckUploadSize(const std::vector<CallParameter>& params, unsigned long long size) {
  ValidateUpload(GetRequestItem(params), size);
}

// Compares whole elements, not text: with root /srv/files, the path /srv/files2/a fails at
// "files2" although its text starts the same. A path shorter than the root fails as well, while
// the root itself passes, which is why EnsurePathIsNotRoot exists.
void FileManager::EnsurePathIsBelowRoot(const fs::path& path) {
  auto p = path.begin();
  for (auto r = root_.begin(); r != root_.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) {
      OSTREL_THROW(remoteitf::ExecutionFailed, "Target path is not below root");
    }
  }
}

void FileManager::EnsurePathIsNotRoot(const fs::path& path) {
  if (path == root_) {
    OSTREL_THROW(remoteitf::ExecutionFailed, "Target path is equal to file manager root.");
  }
}

void FileManager::Get(const std::vector<CallParameter>& params, CallParameter* p_out) {
  util::ScopeTrace trace(log_, "Get");
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  const std::string item = GetRequestItem(params);
  // Clients that do not ask keep the answer they always had: {"name":"file",...}.
  const auto request = remoteitf::FindRequestParameters(params);
  // The presence of "details" counts, not its value. The request cannot be null here, because
  // GetRequestItem has already thrown in that case.
  const bool details = request->find("details") != request->not_found();
  OSTREL_DEBUG(log_, "GET item is " << item);
  if (file_validator_(item, 0) != VALID) {
    throw std::invalid_argument("Item contains invalid characters");
  }
  const fs::path target = CanonicalItem(item);
  OSTREL_DEBUG(log_, "GET target path is " << PathText(target));
  EnsurePathIsBelowRoot(target);

  // Look at the target through descriptors opened from the root without following
  // links, so what is listed or handed out is what was checked.
  const auto names = ComponentsBelow(root_, target);
  UniqueFd dir;
  // No names means the target is the root, which has no parent below the root to look it up in, so
  // it is opened directly.
  bool is_directory = names.empty();
  if (is_directory) {
    dir = OpenDirectoryBelow(root_, names, false);
  } else {
    UniqueFd parent = OpenDirectoryBelow(root_, {names.begin(), names.end() - 1}, false);
    struct stat st {};
    if (::fstatat(parent.Get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ThrowErrno("status", target);
    }
    // The canonical target held no links, so a link found here took the place of the entry
    // afterwards. It is refused, not followed.
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      ThrowErrno("status", target);
    }
    is_directory = S_ISDIR(st.st_mode);
    if (is_directory) {
      dir = OpenDirectoryBelow(root_, names, false);
    }
  }

  if (is_directory) {
    auto tree = std::make_shared<boost::property_tree::ptree>();
    p_out->type = CallParameter::PROPERTY_TREE;
    p_out->data = tree;
    // fdopendir takes over the descriptor it is given, and dir is still needed for the fstatat
    // calls in the loop, so the listing gets a duplicate.
    UniqueFd list_fd(::dup(dir.Get()));
    DIR* listing = list_fd ? ::fdopendir(list_fd.Get()) : nullptr;
    if (listing == nullptr) {
      ThrowErrno("directory_iterator", target);
    }
    list_fd.Release();  // the listing owns it now
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || IsUnfinishedUpload(name) || file_validator_(name, 0) != VALID) {
        continue;
      }
      // The listing stats every entry anyway, so the details cost only their text.
      struct stat st {};
      // Links are followed here, so a link to a directory is listed as "directory"; one that leads
      // nowhere is listed as "file".
      const bool known = ::fstatat(dir.Get(), name.c_str(), &st, 0) == 0;
      const char* const type = known && S_ISDIR(st.st_mode) ? "directory" : "file";
      // push_back takes the name as one key. add or put would split it at the dots and turn
      // "a.txt" into a node "a" with a child "txt".
      tree->push_back(std::make_pair(name, details ? DetailedEntry(type, known ? &st : nullptr)
                                                   : boost::property_tree::ptree(type)));
    }
    ::closedir(listing);
  } else {
    p_out->type = CallParameter::FILE_PATH;
    p_out->data = target.string();
  }
}

void FileManager::Add(const std::vector<CallParameter>& params, CallParameter* p_out) {
  util::ScopeTrace trace(log_, "Add");
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  IResource::PTreePtr request;
  IResource::PTreePtr headers;
  std::string upload;
  // Parameters are found by type, not by position; if a type occurs twice, the later one is used.
  for (const auto& param : params) {
    if (param.type == CallParameter::REQUEST_PARAMETERS) {
      request = boost::any_cast<IResource::PTreePtr>(param.data);
    } else if (param.type == CallParameter::HTTP_HEADERS) {
      headers = boost::any_cast<IResource::PTreePtr>(param.data);
    } else if (param.type == CallParameter::FILE_PATH) {
      upload = boost::any_cast<std::string>(param.data);
    }
  }
  if (!request || !headers || upload.empty()) {
    throw std::invalid_argument("no request data, http_header or file_descriptor");
  }
  const std::string item = request->get<std::string>("item", "");
  // The size judged is that of the file stored, whatever a header announced.
  UniqueFd in(::open(upload.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat uploaded {};
  // The descriptor stays open until the copy, so the size judged and the bytes copied come from
  // the same file even if its path is reused.
  if (in.Get() < 0 || ::fstat(in.Get(), &uploaded) != 0) {
    ThrowErrno("copy_file", fs::path(upload));
  }
  const auto size = static_cast<unsigned long long>(uploaded.st_size);
  OSTREL_DEBUG(log_, "PUT item is " << item);
  OSTREL_DEBUG(log_, "PUT file_size is " << std::to_string(size));
  ValidateUpload(item, size);

  const fs::path item_path(item);
  const fs::path file_name = item_path.filename();
  if (!IsUsableName(file_name)) {
    OSTREL_THROW(remoteitf::ExecutionFailed, "Path is not valid");
  }
  fs::path target;
  try {
    // Only the parent is resolved, because the file itself need not exist yet: for "docs/a.txt"
    // this looks up "docs" below the root.
    target = fs::canonical(item_path.parent_path(), root_);
  } catch (const fs::filesystem_error& error) {
    if (error.code() != boost::system::errc::no_such_file_or_directory) {
      throw;
    }
    // Some directory of the parent is missing, so canonical cannot help and "." and ".." are
    // worked out on the names alone. With root /srv/files, "new/x/../y/a.txt" gives
    // /srv/files/new/y. Links are not resolved in this form; OpenDirectoryBelow fails on one when
    // it walks the path.
    const fs::path wanted = item_path.parent_path().is_absolute() ? item_path.parent_path()
                                                                  : root_ / item_path.parent_path();
    fs::path built;
    for (const auto& element : wanted) {
      if (element == "..") {
        if (built.empty()) {
          OSTREL_THROW(remoteitf::ExecutionFailed, "Path is not valid");
        }
        built.remove_filename();
      } else if (element != ".") {
        built /= element;
      }
    }
    EnsurePathIsBelowRoot(built);
    EnsurePathIsNotRoot(built);
    target = built;
  }
  EnsurePathIsBelowRoot(target);
  // Missing directories are made on the way; existing links are never followed.
  UniqueFd dir = OpenDirectoryBelow(root_, ComponentsBelow(root_, target), true);
  // Added only after the directories were opened; earlier, the file name would have been created
  // as a directory too.
  target /= file_name;
  OSTREL_DEBUG(log_, "PUT target_path " << PathText(target));
  EnsurePathIsBelowRoot(target);
  EnsurePathIsNotRoot(target);
  // The file is written through the opened directory; the target path serves for error messages
  // only.
  CopyInto(in.Get(), size, dir.Get(), file_name.string(), target);
}

void FileManager::Delete(const std::vector<CallParameter>& params, CallParameter* p_out) {
  util::ScopeTrace trace(log_, "Delete");
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  const std::string item = GetRequestItem(params);
  OSTREL_DEBUG(log_, "DELETE item is " << item);
  if (file_validator_(item, 0) != VALID) {
    throw std::invalid_argument("Item contains invalid characters");
  }
  // Links are resolved here, so an item that is a link stands for the file it points to: that file
  // is removed and the link stays.
  const fs::path target = CanonicalItem(item);
  OSTREL_DEBUG(log_, "DELETE target path is " << PathText(target));
  EnsurePathIsBelowRoot(target);
  // The code below relies on this too: for the root, names would be empty and have no last
  // element.
  EnsurePathIsNotRoot(target);
  OSTREL_DEBUG(log_, "DELETE target path is below root");

  const auto names = ComponentsBelow(root_, target);
  UniqueFd parent = OpenDirectoryBelow(root_, {names.begin(), names.end() - 1}, false);
  const std::string& name = names.back();
  struct stat st {};
  if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno("remove", target);
  }
  // unlinkat needs AT_REMOVEDIR for a directory and refuses it for a file, hence the look at the
  // type before. A directory that still has entries is not removed; the call fails and the error
  // is thrown.
  if (::unlinkat(parent.Get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    ThrowErrno("remove", target);
  }
}

}  // namespace domain
