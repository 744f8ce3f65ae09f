#pragma once

#include <boost/filesystem/path.hpp>
#include <functional>
#include <log4cpp/Category.hh>
#include <memory>
#include <string>

#include "remoteitf/Resource.h"

namespace domain {

class ILogClient;

// Exposes one directory of the box (its root) through the resource tree: GET lists a
// directory or answers with a file, PUT stores an uploaded file, DELETE removes a file or
// an empty directory. The root is the security boundary: every request is resolved and
// checked against it, and the file-system calls walk from the root one component at a
// time without following symbolic links, so a directory swapped for a link between the
// check and the use fails instead of escaping.
//
// Runs on the web server's worker threads; holds no state that changes after construction.
class FileManager : public remoteitf::Resource, public std::enable_shared_from_this<FileManager> {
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

  const boost::filesystem::path& GetRoot() const { return root_; }

 private:
  std::string GetRequestItem(const std::vector<remoteitf::CallParameter>& params);
  void EnsurePathIsBelowRoot(const boost::filesystem::path& path);
  void EnsurePathIsNotRoot(const boost::filesystem::path& path);

  log4cpp::Category& log_;
  boost::filesystem::path root_;
  FileValidator file_validator_;
  SystemValidator system_validator_;
  std::shared_ptr<ILogClient> log_client_;
};

}  // namespace domain
