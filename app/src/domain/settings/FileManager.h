#pragma once

#include <boost/filesystem/path.hpp>
#include <functional>
#include <log4cpp/Category.hh>
#include <memory>
#include <string>

#include "remoteitf/IUploadCheck.h"
#include "remoteitf/Resource.h"

namespace domain {

class ILogClient;

// Exposes one directory of the box (its root) through the resource tree: GET lists a
// directory or answers with a file, PUT stores an uploaded file, DELETE removes a file or
// an empty directory. A listing answers {"name":"file"|"directory",...}; with the query
// parameter details (any value) each entry is {"type":..., "size":..., "modified":...}
// instead: size in bytes for files only, modified as the box's local time
// "YYYY-MM-DD HH:MM:SS". The root is the security boundary: every request is resolved and
// checked against it, and the file-system calls walk from the root one component at a
// time without following symbolic links, so a directory swapped for a link between the
// check and the use fails instead of escaping.
//
// An upload is written beside its target under a hidden temporary name and renamed over
// it once complete; such names left behind by a crash are removed at construction and
// never listed. The validators judge the size of the file actually stored.
//
// Runs on the web server's worker threads; holds no state that changes after construction.
class FileManager : public remoteitf::Resource,
                    public remoteitf::IUploadCheck,
                    public std::enable_shared_from_this<FileManager> {
 public:
  enum ValidationStatus { VALID = 0, INVALID_SIZE = 1, INVALID_NAME = 2 };

  using FileValidator = std::function<ValidationStatus(std::string, unsigned long long)>;
  using SystemValidator = std::function<ValidationStatus(boost::filesystem::path, unsigned long long)>;
  using Ptr = std::shared_ptr<FileManager>;

  FileManager(std::string id, boost::filesystem::path root, FileValidator file_validator,
              SystemValidator system_validator, std::shared_ptr<ILogClient> log_client);
  ~FileManager() override;

  static Ptr Create(std::string id, boost::filesystem::path root, FileValidator file_validator,
                    SystemValidator system_validator, std::shared_ptr<ILogClient> log_client);

  void Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) override;
  void Add(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) override;
  void Delete(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) override;
  // Throws what Add throws when the validators refuse an upload of size bytes.
  void CheckUploadSize(const std::vector<remoteitf::CallParameter>& params, unsigned long long size) override;

  const boost::filesystem::path& GetRoot() const { return root_; }

 private:
  std::string GetRequestItem(const std::vector<remoteitf::CallParameter>& params);
  void EnsurePathIsBelowRoot(const boost::filesystem::path& path);
  void EnsurePathIsNotRoot(const boost::filesystem::path& path);
  void ValidateUpload(const std::string& item, unsigned long long size);
  // The canonical path of an existing item; remoteitf::NotFound when it does not exist.
  boost::filesystem::path CanonicalItem(const std::string& item);
  void RemoveUnfinishedUploads();

  log4cpp::Category& log_;
  boost::filesystem::path root_;
  FileValidator file_validator_;
  SystemValidator system_validator_;
  std::shared_ptr<ILogClient> log_client_;
};

}  // namespace domain
