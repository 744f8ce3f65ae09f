/*
 * Drives the FileManager through its Get, Add, Delete and CheckUploadSize calls on a real
 * directory tree and compares the answers and the files left on disk. Each test gets its own base
 * directory with the root, an "outside" directory whose secret must stay untouched, and an upload
 * file that plays the received body. Requests are parameter lists of headers, request fields and,
 * for a store, the path of the upload. Tests that need other validators create a second manager on
 * the same root, and many failures are checked by exception type and message.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "domain/settings/FileManager.h"

namespace fs = boost::filesystem;
using domain::FileManager;
using remoteitf::CallParameter;
using PTreePtr = std::shared_ptr<boost::property_tree::ptree>;

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with some content also
// proves that the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream is closed at the end of its statement, so the text has reached the file
// before the next line looks at it or sets its time. An existing file is replaced.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p.string(), std::ios::binary) << text;
}

class FileManagerTest : public ::testing::Test {
 protected:
  // Only the outside directory is made here; the root is left for Create to make, which the first
  // test checks. Both validators accept whatever they are asked.
  void SetUp() override {
    base_ = fs::temp_directory_path() / fs::unique_path("fm-%%%%-%%%%");
    root_ = base_ / "root";
    fs::create_directories(base_ / "outside");
    Write(base_ / "outside" / "secret.txt", "secret");
    manager_ = FileManager::Create(
        "files", root_, [](std::string, unsigned long long) { return FileManager::VALID; },
        [](fs::path, unsigned long long) { return FileManager::VALID; }, nullptr);
    upload_ = base_ / "upload.tmp";
    Write(upload_, "new content");
  }
  void TearDown() override { fs::remove_all(base_); }

  // The request tree is the second element, which the details test relies on to add a field. An
  // empty item leaves the field out altogether, and that asks for the root.
  static std::vector<CallParameter> Params(const std::string& item, const std::string& length = "") {
    auto request = std::make_shared<boost::property_tree::ptree>();
    if (!item.empty()) request->put("item", item);
    auto headers = std::make_shared<boost::property_tree::ptree>();
    if (!length.empty()) headers->push_back({"Content-Length", boost::property_tree::ptree(length)});
    return {{CallParameter::HTTP_HEADERS, headers}, {CallParameter::REQUEST_PARAMETERS, request}};
  }
  CallParameter Get(const std::string& item) {
    CallParameter out;
    manager_->Get(Params(item), &out);
    return out;
  }
  void Put(const std::string& item, const std::string& length = "") {
    auto params = Params(item, length);
    params.push_back({CallParameter::FILE_PATH, upload_.string()});
    CallParameter out;
    manager_->Add(params, &out);
  }
  void Delete(const std::string& item) {
    CallParameter out;
    manager_->Delete(Params(item), &out);
  }

  fs::path base_, root_, upload_;
  FileManager::Ptr manager_;
};

// Returns the message if f throws an E, and otherwise a marker in angle brackets, so that a wrong
// type and a missing exception look different in the failed comparison.
template <typename E>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    // Chosen at compile time, since the project's exceptions offer What() and the standard ones
    // what(); a plain if would need both members in E.
    if constexpr (std::is_base_of<generic::Exception, E>::value) return e.What();
    else return e.what();
  } catch (...) {
    return "<other exception>";
  }
  return "<no exception>";
}

}  // namespace

TEST_F(FileManagerTest, CreatesMissingRootAndListsIt) {
  EXPECT_TRUE(fs::is_directory(root_));
  Write(root_ / "a.txt", "a");
  fs::create_directories(root_ / "sub");
  auto out = Get("");
  ASSERT_EQ(out.type, CallParameter::PROPERTY_TREE);
  auto tree = boost::any_cast<PTreePtr>(out.data);
  // find takes the name as it is, while get would split "a.txt" at the dot and look for a child
  // "txt" under "a".
  EXPECT_EQ(tree->find("a.txt")->second.data(), "file");
  EXPECT_EQ(tree->get<std::string>("sub"), "directory");
  EXPECT_EQ(tree->size(), 2u);
}

// The box's local time for the test is UTC, so the expected texts are plain numbers.
class LocalTimeUtc {
 public:
  LocalTimeUtc() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~LocalTimeUtc() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes it again instead of
  // leaving an empty value.
  std::optional<std::string> saved_;
};

TEST_F(FileManagerTest, ListingWithDetailsAddsSizeAndModificationTime) {
  LocalTimeUtc utc;
  Write(root_ / "a.txt", "eleven byte");
  // Writing changes the modification time, so each time is set after the content. 1700000000 is
  // 2023-11-14 22:13:20 in UTC.
  fs::last_write_time(root_ / "a.txt", 1700000000);
  Write(root_ / "empty", "");
  fs::last_write_time(root_ / "empty", 0);
  // Beyond 32 bits, as an update image on the 32-bit box may be; sparse, so cheap.
  Write(root_ / "big.img", "");
  // The largest 32-bit size is 4294967295; 5000000000 cut to 32 bits would show as 705032704.
  fs::resize_file(root_ / "big.img", 5000000000ULL);
  fs::last_write_time(root_ / "big.img", 1735689599);
  fs::create_directories(root_ / "sub");
  Write(root_ / "sub" / "inner", "x");
  // Set after "inner" is written, as a new entry updates the time of its directory.
  fs::last_write_time(root_ / "sub", 946684800);
  fs::create_symlink(root_ / "gone", root_ / "dangling");

  struct Case {
    const char* name;
    const char* type;
    const char* size;      // nullptr: no size member
    const char* modified;  // nullptr: no modified member
  };
  const Case cases[] = {
      {"a.txt", "file", "11", "2023-11-14 22:13:20"},
      {"empty", "file", "0", "1970-01-01 00:00:00"},
      {"big.img", "file", "5000000000", "2024-12-31 23:59:59"},
      {"sub", "directory", nullptr, "2000-01-01 00:00:00"},
      {"dangling", "file", nullptr, nullptr},
  };

  auto params = Params("");
  // The cast copies a pointer to the shared tree, so the field lands in the request that Get is
  // about to read.
  boost::any_cast<PTreePtr>(params[1].data)->put("details", "1");
  CallParameter out;
  manager_->Get(params, &out);
  ASSERT_EQ(out.type, CallParameter::PROPERTY_TREE);
  const auto detailed = boost::any_cast<PTreePtr>(out.data);
  const auto plain = boost::any_cast<PTreePtr>(Get("").data);
  EXPECT_EQ(detailed->size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the parameter an entry stays its bare type, as clients have always read it.
    ASSERT_EQ(plain->count(c.name), 1u);
    EXPECT_EQ(plain->find(c.name)->second.data(), c.type);
    EXPECT_TRUE(plain->find(c.name)->second.empty());

    ASSERT_EQ(detailed->count(c.name), 1u);
    const auto& entry = detailed->find(c.name)->second;
    EXPECT_EQ(entry.data(), "");
    EXPECT_EQ(entry.get<std::string>("type", "<none>"), c.type);
    EXPECT_EQ(entry.get<std::string>("size", "<none>"), c.size ? c.size : "<none>");
    EXPECT_EQ(entry.get<std::string>("modified", "<none>"), c.modified ? c.modified : "<none>");
  }
}

TEST_F(FileManagerTest, ListingSkipsNamesTheValidatorRejects) {
  auto picky = FileManager::Create(
      "picky", root_,
      [](std::string name, unsigned long long) {
        // The empty name passes without a look at its first character; of the rest only a leading
        // dot is refused, which must hide .hidden and not fail the whole listing.
        return name.empty() || name[0] != '.' ? FileManager::VALID : FileManager::INVALID_NAME;
      },
      [](fs::path, unsigned long long) { return FileManager::VALID; }, nullptr);
  Write(root_ / ".hidden", "h");
  Write(root_ / "shown", "s");
  CallParameter out;
  picky->Get(Params(""), &out);
  auto tree = boost::any_cast<PTreePtr>(out.data);
  EXPECT_EQ(tree->size(), 1u);
  EXPECT_EQ(tree->count("shown"), 1u);
}

TEST_F(FileManagerTest, GetOfAFileAnswersItsCanonicalPath) {
  Write(root_ / "sub" / "f.txt", "x");
  auto out = Get("sub/../sub/f.txt");
  ASSERT_EQ(out.type, CallParameter::FILE_PATH);
  // The root is made canonical here too, because the temporary directory may itself lie behind a
  // link.
  EXPECT_EQ(boost::any_cast<std::string>(out.data), (fs::canonical(root_) / "sub" / "f.txt").string());
}

TEST_F(FileManagerTest, PutCreatesDirectoriesAndReplaces) {
  Put("sub/new/a.txt");
  EXPECT_EQ(Slurp(root_ / "sub" / "new" / "a.txt"), "new content");
  Write(upload_, "second");
  Put("sub/new/a.txt", "6");
  EXPECT_EQ(Slurp(root_ / "sub" / "new" / "a.txt"), "second");
  EXPECT_TRUE(fs::exists(upload_)) << "the temporary upload belongs to the caller";
  // No leftovers of the write-then-rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "sub" / "new"), fs::directory_iterator()), 1);
}

TEST_F(FileManagerTest, ValidatorsJudgeTheSizeStoredWhateverTheHeaderSays) {
  std::vector<unsigned long long> seen;
  // The name validator records each size it is given, and the path validator sets the limit at 11
  // bytes.
  auto sized = FileManager::Create(
      "sized", root_, [&](std::string, unsigned long long size) {
        seen.push_back(size);
        return FileManager::VALID;
      },
      [&](fs::path, unsigned long long size) { return size > 11 ? FileManager::INVALID_SIZE : FileManager::VALID; },
      nullptr);
  // The upload holds 11 bytes; no announced length changes what is judged.
  for (const std::string length : {"", "abc", "+5000000000", "5000000000 ", "00000000000000000011", "0"}) {
    SCOPED_TRACE("Content-Length: " + length);
    seen.clear();
    auto params = Params("f.bin", length);
    params.push_back({CallParameter::FILE_PATH, upload_.string()});
    CallParameter out;
    sized->Add(params, &out);
    // One entry only: the name validator runs once per store, and with the 11 bytes of the file.
    EXPECT_EQ(seen, std::vector<unsigned long long>{11});
  }
  // One byte more than the system validator takes: refused, the stored file untouched.
  Write(upload_, "new content!");
  // The header claims 11 while the file holds 12, so only the real size can bring the refusal.
  auto params = Params("f.bin", "11");
  params.push_back({CallParameter::FILE_PATH, upload_.string()});
  CallParameter out;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { sized->Add(params, &out); }),
            "System validator does not allow saving file");
  EXPECT_EQ(Slurp(root_ / "f.bin"), "new content");
  // The same judgement is offered before an upload arrives.
  EXPECT_NO_THROW(sized->CheckUploadSize(Params("f.bin"), 11));
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { sized->CheckUploadSize(Params("f.bin"), 12); }),
            "System validator does not allow saving file");
}

// Temporary files of uploads cut off by a crash go at start and are never listed.
TEST_F(FileManagerTest, UnfinishedUploadsAreRemovedAtStartAndNeverListed) {
  // A leftover is named .upload., then digits, then .tmp, in the root or below it. The names to
  // keep each miss this by one detail: a letter or nothing for the digits, no leading dot, or a
  // longer ending.
  const char* const leftovers[] = {".upload.123.tmp", "sub/.upload.4294967295.tmp"};
  const char* const kept[] = {"a.txt", ".upload.x.tmp", ".upload..tmp", "upload.1.tmp", "sub/.upload.1.tmpx"};
  for (const char* name : leftovers) Write(root_ / name, "partial");
  for (const char* name : kept) Write(root_ / name, "kept");
  fs::create_directories(root_ / "linked");
  Write(base_ / "outside" / ".upload.7.tmp", "outside");
  fs::create_symlink(base_ / "outside", root_ / "linked" / "out");

  // A second manager on the same root plays the restart, since the one from SetUp was created
  // before these files existed.
  auto restarted = FileManager::Create(
      "restarted", root_, [](std::string, unsigned long long) { return FileManager::VALID; },
      [](fs::path, unsigned long long) { return FileManager::VALID; }, nullptr);
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(root_ / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(root_ / name)) << name;
  EXPECT_TRUE(fs::exists(base_ / "outside" / ".upload.7.tmp")) << "a link was followed";

  // One appearing while running (an upload in progress) is not listed either.
  Write(root_ / ".upload.55.tmp", "in progress");
  CallParameter out;
  restarted->Get(Params(""), &out);
  auto tree = boost::any_cast<PTreePtr>(out.data);
  EXPECT_EQ(tree->count(".upload.55.tmp"), 0u);
  EXPECT_EQ(tree->count(".upload.x.tmp"), 1u);
}

TEST_F(FileManagerTest, DeleteRemovesFilesAndOnlyEmptyDirectories) {
  Write(root_ / "full" / "f", "x");
  fs::create_directories(root_ / "empty");
  Delete("full/f");
  EXPECT_FALSE(fs::exists(root_ / "full" / "f"));
  // Gives the directory content again, so that the deletion has to fail rather than take g with
  // it.
  Write(root_ / "full" / "g", "x");
  EXPECT_THROW(Delete("full"), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(root_ / "full" / "g"));
  Delete("empty");
  EXPECT_FALSE(fs::exists(root_ / "empty"));
}

TEST_F(FileManagerTest, RequestErrors) {
  CallParameter out;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { manager_->Get({}, &out); }), "no request data");
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { manager_->Get(Params(""), nullptr); }), "p_out == nullptr");
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { manager_->Add(Params("a"), &out); }),
            "no request data, http_header or file_descriptor");
  EXPECT_EQ(MessageOf<remoteitf::ExecutionFailed>([&] { Delete(""); }),
            "Target path is equal to file manager root.");
  // Something missing is named as such, not reported as a file-system failure.
  EXPECT_EQ(MessageOf<remoteitf::NotFound>([&] { Get("missing.txt"); }), "Item 'missing.txt' does not exist.");
  EXPECT_EQ(MessageOf<remoteitf::NotFound>([&] { Delete("missing.txt"); }), "Item 'missing.txt' does not exist.");
  auto refusing = FileManager::Create(
      "refusing", root_, [](std::string, unsigned long long) { return FileManager::INVALID_NAME; },
      [](fs::path, unsigned long long) { return FileManager::INVALID_SIZE; }, nullptr);
  // There is no file x, so the message shows that the name is judged before its existence.
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { refusing->Get(Params("x"), &out); }),
            "Item contains invalid characters");
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { refusing->Delete(Params("x"), &out); }),
            "Item contains invalid characters");
}

// Every request that names something outside the root fails and changes nothing outside.
TEST_F(FileManagerTest, NothingOutsideTheRootIsReachable) {
  fs::create_symlink(base_ / "outside", root_ / "link_dir");
  fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "link_file");
  const std::string outside = (base_ / "outside" / "secret.txt").string();

  for (const std::string& item : std::vector<std::string>{"../outside/secret.txt", outside, "link_file", "link_dir/secret.txt",
                                 "link_dir", "sub/../../outside/secret.txt"}) {
    EXPECT_ANY_THROW(Get(item)) << item;
    EXPECT_ANY_THROW(Delete(item)) << item;
  }
  // The items "a/.." and "sub/.." lead back to the root itself, which cannot be the target of a
  // file either.
  for (const std::string& item : std::vector<std::string>{"../outside/secret.txt", outside, "link_dir/secret.txt", "link_dir/new.txt",
                                 "link_dir/deeper/new.txt", "../../x.txt", "/tmp/x.txt", "a/..",
                                 "sub/..", ".."}) {
    EXPECT_ANY_THROW(Put(item)) << item;
  }
  EXPECT_EQ(Slurp(base_ / "outside" / "secret.txt"), "secret");
  // The secret is still the only entry, so the attempts through link_dir left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists("/tmp/x.txt"));
  EXPECT_EQ(MessageOf<remoteitf::ExecutionFailed>([&] { Put("../../a.txt"); }), "Target path is not below root");
}

// A directory that is swapped for a link after the path check is not followed.
TEST_F(FileManagerTest, SwappedDirectoryIsNotFollowed) {
  // Left empty, so that remove can take it away inside the validator.
  fs::create_directories(root_ / "d");
  auto racing = FileManager::Create(
      "racing", root_,
      [](std::string, unsigned long long) { return FileManager::VALID; },
      [&](fs::path, unsigned long long) {
        // Runs after the name check and before the directory is resolved and used.
        fs::remove(root_ / "d");
        fs::create_symlink(base_ / "outside", root_ / "d");
        return FileManager::VALID;
      },
      nullptr);
  auto params = Params("d/secret.txt");
  params.push_back({CallParameter::FILE_PATH, upload_.string()});
  CallParameter out;
  // If the link were followed, d/secret.txt would be the secret outside, and the upload would
  // overwrite it.
  EXPECT_ANY_THROW(racing->Add(params, &out));
  EXPECT_EQ(Slurp(base_ / "outside" / "secret.txt"), "secret");
}
