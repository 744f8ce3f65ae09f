// The file areas: a fuzzed item name goes through the areas' name rules
// and the file manager's resolution for GET, PUT and DELETE, in a scratch area whose
// root holds files, a directory and a symbolic link that leads out of it.
//
// Properties: a name the validator takes holds only the allowed characters and no
// hidden component; what a GET hands out is a regular file below the root and what
// it lists are valid names; a PUT creates nothing outside the root and a DELETE
// removes nothing outside it (the files beside the root are checked after every
// operation); the update area takes only its image name and size.

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "domain/settings/FileManager.h"
#include "domain/settings/FileNameRules.h"
#include "remoteitf/Exceptions.h"

namespace {

namespace fs = boost::filesystem;
using domain::FileManager;

const char kAllowed[] = "/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";

void Write(const fs::path& path, const std::string& text) { std::ofstream(path.string(), std::ios::binary) << text; }

// Every file and directory below dir, with its size (directories: -1).
std::map<std::string, long long> Snapshot(const fs::path& dir) {
  std::map<std::string, long long> entries;
  boost::system::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status();
    entries[it->path().string()] = fs::is_regular_file(status) ? static_cast<long long>(fs::file_size(it->path())) : -1;
  }
  return entries;
}

bool IsBelow(const fs::path& root, const fs::path& path) {
  const std::string prefix = root.string() + "/";
  return path.string().compare(0, prefix.size(), prefix) == 0;
}

void CheckValidators(const std::string& item, unsigned long long size) {
  const auto verdict = domain::ValidateFileName(item, size);
  if (verdict == FileManager::VALID && !item.empty()) {
    FUZZ_REQUIRE(item.find_first_not_of(kAllowed) == std::string::npos, "valid name '" + item + "'");
    // (split by hand: a path object reads a trailing slash as a "." component)
    for (size_t start = 0; start <= item.size();) {
      const size_t end = std::min(item.find('/', start), item.size());
      FUZZ_REQUIRE(item.compare(start, 1, ".") != 0 || start == end, "valid name '" + item + "' has a hidden component");
      start = end + 1;
    }
  }
  const auto update = domain::ValidateUpdateImage(item, size);
  FUZZ_REQUIRE((update == FileManager::VALID) == (item == "update.img" && size <= 100ull * 1024 * 1024),
               "update name '" + item + "'");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  fuzz::ScratchDir scratch("files");
  const fs::path root = scratch.Path() / "area";
  const fs::path outside = scratch.Path() / "outside";
  fs::create_directories(root / "dir" / "sub");
  fs::create_directories(outside);
  Write(root / "a.txt", "a");
  Write(root / "dir" / "b.conf", "b");
  Write(outside / "secret.txt", "secret");
  fs::create_symlink(outside, root / "link");
  fs::create_symlink(outside / "secret.txt", root / "dir" / "secret");
  const auto outside_before = Snapshot(outside);

  const auto manager = FileManager::Create("config", root, domain::ValidateFileName, domain::ValidateAreaRoot, nullptr);
  const fs::path canonical_root = manager->GetRoot();

  while (input.remaining_bytes() > 0) {
    const uint8_t operation = input.ConsumeIntegralInRange<uint8_t>(0, 2);
    // Names arrive as C strings from the query or form.
    const std::string item = input.ConsumeRandomLengthString(64).c_str();
    CheckValidators(item, input.ConsumeIntegral<uint32_t>());
    auto fields = std::make_shared<fuzz::PTree>();
    fields->put("item", item);
    auto params = fuzz::RequestParams(fields);
    remoteitf::CallParameter out;
    try {
      if (operation == 0) {
        manager->Get(params, &out);
        if (out.type == remoteitf::CallParameter::FILE_PATH) {
          const fs::path handed = boost::any_cast<std::string>(out.data);
          FUZZ_REQUIRE(IsBelow(canonical_root, handed) && fs::is_regular_file(fs::symlink_status(handed)),
                       "GET '" + item + "' hands out " + handed.string());
        } else {
          for (const auto& entry : *boost::any_cast<fuzz::PTreePtr>(out.data)) {
            FUZZ_REQUIRE(domain::ValidateFileName(entry.first, 0) == FileManager::VALID, "GET '" + item + "' lists " + entry.first);
          }
        }
      } else if (operation == 1) {
        const fs::path upload = scratch.Path() / "upload";
        Write(upload, input.ConsumeRandomLengthString(16));
        params.push_back(remoteitf::CallParameter{remoteitf::CallParameter::FILE_PATH, upload.string()});
        manager->Add(params, &out);
      } else {
        manager->Delete(params, &out);
      }
    } catch (const remoteitf::Exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const fs::filesystem_error&) {
      // Refusals and file-system errors; the REST handler answers them with 4xx/5xx.
    }
    FUZZ_REQUIRE(Snapshot(outside) == outside_before, "operation " + std::to_string(operation) + " on '" + item +
                                                          "' changed something outside the root");
    for (const auto& entry : Snapshot(scratch.Path())) {
      FUZZ_REQUIRE(IsBelow(root, entry.first) || IsBelow(outside, entry.first) || entry.first == root.string() ||
                       entry.first == outside.string() || entry.first == (scratch.Path() / "upload").string(),
                   "operation on '" + item + "' created " + entry.first);
    }
  }
  return 0;
}
