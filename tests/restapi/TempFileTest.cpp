/*
 * Checks how long the temporary files of uploads live. A TempFile's file is there while its object
 * lives and goes with it, and RemoveLeftovers clears away what dead uploads left in a directory
 * without touching anything else. Each test works in a fresh directory that SetUp makes and
 * TearDown removes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "restapi/TempFile.h"

namespace {

namespace fs = boost::filesystem;

// A directory of its own: the real /tmp holds the uploads of servers that other tests run.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each % becomes a random hexadecimal digit, so test runs side by side get different
    // directories.
    dir_ = fs::temp_directory_path() / fs::unique_path("ostrel-tempfile-%%%%%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the function returns.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(TempFileTest, LeftoversOfDeadUploadsAreRemovedAndNothingElse) {
  // Outside the pattern: what a link points to must survive.
  const std::string outside = Path("outside.txt");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool removed;
  };
  const auto text = [](const char* content) {
    return [content](const std::string& path) { WriteFile(path, content); };
  };
  // To be removed, an entry needs the prefix, exactly six letters or digits after it, to be a
  // regular file and to belong to the user running the sweep. Each case marked false breaks one of
  // these.
  const Case cases[] = {
      {"ostrel.tmp.Ab3xYz", text("cut short"), true},
      {"ostrel.tmp.000000", text(""), true},
      {"ostrel.tmp.Ab3xY", text("x"), false},
      {"ostrel.tmp.Ab3xYz.keep", text("x"), false},
      {"ostrel.tmp.Ab-xYz", text("x"), false},
      {"other.tmp.Ab3xYz", text("x"), false},
      {"ostrel.tmp.LINKed", [&outside](const std::string& path) { fs::create_symlink(outside, path); }, false},
      {"ostrel.tmp.DIRect", [](const std::string& path) { fs::create_directory(path); }, false},
      {"ostrel.tmp.NOBODY",
       [](const std::string& path) {
         WriteFile(path, "x");
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "the tests run as root";
       },
       false},
  };
  WriteFile(outside, "keep");
  for (const Case& c : cases) {
    c.make(Path(c.name));
  }
  // A live upload, of this process or of another server, holds its file.
  restapi::TempFile live(dir_.string());
  ASSERT_TRUE(live.IsOpen()) << live.Error();
  ASSERT_TRUE(live.Write("live", 4));
  // Closing the file must not give it up: the sweep below has to spare it for as long as the
  // object lives.
  live.Close();

  const restapi::TempFile::Removed removed = restapi::TempFile::RemoveLeftovers(dir_.string());

  EXPECT_EQ(removed.files, 2u);
  // Only "cut short" adds bytes, nine of them; the other removed file is empty.
  EXPECT_EQ(removed.bytes, 9u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself. A plain exists() would follow it and answer for
    // outside.txt.
    EXPECT_EQ(!fs::exists(fs::symlink_status(Path(c.name))), c.removed);
  }
  EXPECT_TRUE(fs::exists(live.Path()));
  EXPECT_EQ(fs::file_size(outside), 4u);
}

TEST_F(TempFileTest, AnUploadFileGoesWithItsObject) {
  std::string path;
  {
    restapi::TempFile file(dir_.string());
    ASSERT_TRUE(file.IsOpen()) << file.Error();
    // Copied out of the object, because the path is needed after the object is gone.
    path = file.Path();
    EXPECT_EQ(fs::path(path).parent_path(), dir_);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempFileTest, NoDirectoryNoFile) {
  restapi::TempFile file(Path("missing"));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Error(), std::generic_category().message(ENOENT));
  // Sweeping a directory that does not exist removes nothing and does not throw.
  EXPECT_EQ(restapi::TempFile::RemoveLeftovers(Path("missing")).files, 0u);
}

}  // namespace
