// The validators of the file areas: which names and sizes each area accepts. The file
// manager keeps every request inside its root on top of this.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/settings/FileNameRules.h"

namespace {

using Status = domain::FileManager::ValidationStatus;

struct NameCase {
  std::string item;
  Status expected;
};

TEST(FileNameRulesTest, FileValidatorAcceptsPlainNamesWithOneExtensionAndSubDirectories) {
  const std::vector<NameCase> cases = {
      {"config.json", domain::FileManager::VALID},
      {"sub/dir/file_1.txt", domain::FileManager::VALID},
      {"", domain::FileManager::VALID},  // the root itself
      {"README", domain::FileManager::VALID},
      {"UPPER_lower_09.Ext", domain::FileManager::VALID},
      // Absolute names pass here; the file manager refuses them outside its root.
      {"/etc/passwd", domain::FileManager::VALID},
      {"my-file.txt", domain::FileManager::INVALID_NAME},
      {"a.b.c", domain::FileManager::INVALID_NAME},
      {".hidden", domain::FileManager::INVALID_NAME},
      {"dir.d/file", domain::FileManager::INVALID_NAME},
      {"dir/.x", domain::FileManager::INVALID_NAME},
      {".txt", domain::FileManager::INVALID_NAME},
      {".", domain::FileManager::INVALID_NAME},
      {"..", domain::FileManager::INVALID_NAME},
      {"../x", domain::FileManager::INVALID_NAME},
      {"./x", domain::FileManager::INVALID_NAME},
      {"a/../b", domain::FileManager::INVALID_NAME},
      {"a/..", domain::FileManager::INVALID_NAME},
      {"a/.", domain::FileManager::INVALID_NAME},
      {"%2e%2e/x", domain::FileManager::INVALID_NAME},
      {"file name.txt", domain::FileManager::INVALID_NAME},
      {"caf\xc3\xa9.txt", domain::FileManager::INVALID_NAME},
      {"a\\b.txt", domain::FileManager::INVALID_NAME},
      {std::string("a\0b", 3), domain::FileManager::INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain::ValidateFileName(c.item, 0), c.expected) << "item '" << c.item << "'";
    // The size is never judged.
    EXPECT_EQ(domain::ValidateFileName(c.item, 1ull << 40), c.expected) << "item '" << c.item << "'";
  }
}

TEST(FileNameRulesTest, UpdateValidatorTakesOnlyUpdateImgUpTo100MiB) {
  struct Case {
    std::string item;
    unsigned long long size;
    Status expected;
  };
  const std::vector<Case> cases = {
      {"update.img", 0, domain::FileManager::VALID},
      {"update.img", 104857600, domain::FileManager::VALID},
      {"update.img", 104857601, domain::FileManager::INVALID_SIZE},
      // Beyond 32 bits: must not wrap around to a small size.
      {"update.img", (1ull << 32) + 1, domain::FileManager::INVALID_SIZE},
      {"Update.img", 1, domain::FileManager::INVALID_NAME},
      {"UPDATE.IMG", 1, domain::FileManager::INVALID_NAME},
      {"sub/update.img", 1, domain::FileManager::INVALID_NAME},
      {"../update.img", 1, domain::FileManager::INVALID_NAME},
      {"update.img ", 1, domain::FileManager::INVALID_NAME},
      {"", 0, domain::FileManager::INVALID_NAME},
      // A wrong name is reported as such whatever the size.
      {"other.img", 104857601, domain::FileManager::INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain::ValidateUpdateImage(c.item, c.size), c.expected)
        << "item '" << c.item << "' size " << c.size;
    // The area's resource takes the same, and its root for the listing.
    EXPECT_EQ(domain::ValidateUpdateAreaItem(c.item, c.size), c.item.empty() ? domain::FileManager::VALID : c.expected)
        << "item '" << c.item << "' size " << c.size;
  }
}

TEST(FileNameRulesTest, SystemValidatorAcceptsEveryRootAndSize) {
  for (const char* root : {"/data/update", "/", "/path with \"quotes\" & more"}) {
    for (unsigned long long size : {0ull, 104857601ull, ~0ull}) {
      EXPECT_EQ(domain::ValidateAreaRoot(root, size), domain::FileManager::VALID) << root << " " << size;
    }
  }
}

}  // namespace
