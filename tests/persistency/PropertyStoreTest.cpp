/*
 * Tests how the property store reads, writes and protects its XML file, mostly by comparing bytes
 * on disk. Each store test works in a temporary directory of its own: it creates a store, changes
 * the tree behind Data(), calls Write() and then looks at the file, at what lies beside it and at
 * what a second store reads back. Damaged files, failing system calls and a process killed in the
 * middle of a write check that the previous content survives. A short test of the save trigger
 * ends the file.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>

#include "FaultInjection.h"
#include "persistency/AtomicFile.h"
#include "persistency/FileAside.h"
#include "persistency/Persistable.h"
#include "persistency/PropertyStore.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

// This line alone is what an empty store looks like on disk.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Gives each test a fresh directory, so that a leftover file can be noticed and tests cannot see
// each other's stores.
class PropertyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; the directory's name
    // is read from it afterwards.
    char pattern[] = "/tmp/pstore-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "ostrel_pstore.xml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened gives an empty string, the same as an empty file, so tests that
  // care about the difference also ask whether it exists.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static void WriteFile(const std::string& path, const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content is in
    // place before the store opens the file.
    std::ofstream(path, std::ios::binary) << content;
  }
  // Everything in the directory besides the store file itself.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // Comparing strings works because the iterator builds its entries from dir_, just as path_
      // was built.
      if (entry.path().string() != path_) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  // Builds a manager with a single device. The order of the put calls is the order of the elements
  // in the file. A second call replaces the whole subtree instead of adding another manager.
  static void PutDeviceManager(pt::ptree& data, const std::string& name) {
    pt::ptree manager;
    manager.put("id", "devicemanager");
    manager.put("version", "1");
    manager.put("device_connection_timeout_in_seconds", "30");
    pt::ptree device;
    device.put("version", "1");
    device.put("id", "5");
    device.put("name", name);
    // put_child returns the node it has just stored, so the device goes into the tree itself and
    // not into the temporary.
    manager.put_child("devices", pt::ptree()).add_child("device", device);
    data.put_child("devicemanager", manager);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(PropertyStoreTest, MissingFileGivesEmptyStoreAndFirstWriteCreatesIt) {
  auto store = persistency::PropertyStore::Create(path_);
  EXPECT_TRUE(store->Data().empty());
  // Opening a store must not create its file; only a write does.
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(store->Write());
  EXPECT_EQ(ReadFile(path_), kDeclaration);
  EXPECT_TRUE(StrayFiles().empty());
}

TEST_F(PropertyStoreTest, WritesTheExactFileAndReadsItBack) {
  auto store = persistency::PropertyStore::Create(path_);
  PutDeviceManager(store->Data(), "Device-5");
  ASSERT_TRUE(store->Write());
  EXPECT_EQ(ReadFile(path_),
            kDeclaration +
                "<devicemanager><id>devicemanager</id><version>1</version>"
                "<device_connection_timeout_in_seconds>30</device_connection_timeout_in_seconds>"
                "<devices><device><version>1</version><id>5</id><name>Device-5</name></device></devices>"
                "</devicemanager>");

  // Overwriting an existing file: new content, nothing left beside it.
  PutDeviceManager(store->Data(), "Oven <2> & \"3\"");
  // A node with neither text nor children has to survive the round trip as well; it is written as
  // an empty element.
  store->Data().put_child("devicemanager.devices.empty", pt::ptree());
  ASSERT_TRUE(store->Write());
  const std::string content = ReadFile(path_);
  EXPECT_NE(content.find("<name>Oven &lt;2&gt; &amp; &quot;3&quot;</name>"), std::string::npos) << content;
  EXPECT_NE(content.find("<empty/>"), std::string::npos) << content;
  EXPECT_TRUE(StrayFiles().empty());

  auto reloaded = persistency::PropertyStore::Create(path_);
  // Tree equality covers keys, texts and the order of children, so this compares the complete
  // round trip.
  EXPECT_EQ(reloaded->Data(), store->Data());
  EXPECT_EQ(reloaded->Data().get<std::string>("devicemanager.devices.device.name"), "Oven <2> & \"3\"");
}

TEST_F(PropertyStoreTest, MalformedFileFailsCreation) {
  WriteFile(path_, "<devicemanager><id>x</devicemanager>");
  EXPECT_THROW(persistency::PropertyStore::Create(path_), pt::xml_parser_error);
  // Never written by the store itself (an empty tree still has its declaration); the
  // reader alone would take them for empty stores.
  for (const std::string& damaged : {std::string(), std::string(" \n"), std::string(4096, '\0'),
                                     kDeclaration + std::string("\0<x/>", 5),
                                     // text at the top would be written before the first element
                                     kDeclaration + "<![CDATA[x>]]]]><devicemanager/>"}) {
    // The damaged texts may be empty or hold NUL bytes, so a failure is labelled with the length
    // instead of the content.
    SCOPED_TRACE(damaged.size());
    WriteFile(path_, damaged);
    EXPECT_THROW(persistency::PropertyStore::Create(path_), pt::xml_parser_error);
  }
  // The counterpart of the damaged cases: a bare declaration is a valid empty store and must load.
  WriteFile(path_, kDeclaration);
  EXPECT_TRUE(persistency::PropertyStore::Create(path_)->Data().empty());
}

// The reader descends once per element: a file nested deep enough to overflow the stack
// is refused before it runs, like any other damage; the deepest store the box writes
// has 4 levels.
TEST_F(PropertyStoreTest, DeeplyNestedFileFailsCreation) {
  // Produces one chain of elements, for example <a><a></a></a> after the declaration for 2 levels.
  const auto nested = [](std::size_t levels) {
    std::string text = kDeclaration;
    for (std::size_t i = 0; i < levels; ++i) {
      text += "<a>";
    }
    for (std::size_t i = 0; i < levels; ++i) {
      text += "</a>";
    }
    return text;
  };
  // 64 levels is the deepest file accepted and 65 the first one refused. The size of 1 counts only
  // the top element, not the levels below it.
  WriteFile(path_, nested(64));
  EXPECT_EQ(persistency::PropertyStore::Create(path_)->Data().size(), 1u);
  for (const std::size_t levels : {65, 50000}) {
    SCOPED_TRACE(levels);
    WriteFile(path_, nested(levels));
    // Caught by hand because the message is checked too: it has to name the file and the limit.
    try {
      persistency::PropertyStore::Create(path_);
      ADD_FAILURE() << "no exception";
    } catch (const pt::xml_parser_error& e) {
      EXPECT_EQ(std::string(e.what()), path_ + ": nested more than 64 levels deep");
    }
  }
}

// An unreadable store is kept for diagnosis: never overwritten, also when another
// one was set aside within the same second.
TEST_F(PropertyStoreTest, DamagedFilesAreMovedAsideUnderNamesThatSaySo) {
  WriteFile(path_, "<devicemanager><id>x</devicemanager>");
  const std::string first = persistency::MoveAside(path_, "damaged");
  WriteFile(path_, "not xml");
  const std::string second = persistency::MoveAside(path_, "damaged");

  EXPECT_FALSE(fs::exists(path_));
  // The two calls normally fall within the same second, so a name made of the time alone would
  // collide and the first file would be lost.
  EXPECT_NE(first, second);
  for (const std::string& aside : {first, second}) {
    EXPECT_EQ(fs::path(aside).parent_path(), fs::path(dir_));
    // Searching backwards from position 0 can only match at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(aside.rfind(path_ + ".damaged-", 0), 0u) << aside;
  }
  EXPECT_EQ(ReadFile(first), "<devicemanager><id>x</devicemanager>");
  EXPECT_EQ(ReadFile(second), "not xml");

  // Both files have been moved away by now, so there is nothing left to move, and that is reported
  // as an error.
  EXPECT_THROW(persistency::MoveAside(path_, "damaged"), std::system_error);
}

TEST_F(PropertyStoreTest, EmptyStoreIgnoresTheFileAndReplacesItOnWrite) {
  WriteFile(path_, "<devicemanager><id>x</devicemanager>");
  auto store = persistency::PropertyStore::CreateEmpty(path_);
  EXPECT_TRUE(store->Data().empty());
  // Creating the store leaves the damaged file as it is; it is replaced only by the write below.
  EXPECT_EQ(ReadFile(path_), "<devicemanager><id>x</devicemanager>");
  store->Data().put("devicemanager.id", "devicemanager");
  ASSERT_TRUE(store->Write());
  EXPECT_EQ(ReadFile(path_), kDeclaration + "<devicemanager><id>devicemanager</id></devicemanager>");
}

// Each case first writes a good file, then arranges one failure and writes again. The second write
// has to return false, leave the good file unchanged byte for byte and print exactly the expected
// line.
TEST_F(PropertyStoreTest, FailedWritesKeepThePreviousFileAndReportOnStderr) {
  struct Case {
    const char* name;
    // Runs just before the second write, since the first one has to succeed.
    std::function<void(const std::string& path)> break_it;
    std::string expected_stderr;
  };
  const std::string generic = "Failed to write persistable object(s) to file!\n";
  const std::vector<Case> cases = {
      {"disk full while flushing", [](const std::string&) { fault::FailNextFsync(ENOSPC); }, generic},
      {"temporary file cannot be created",
       [](const std::string& path) { fs::create_directory(persistency::TemporaryPathFor(path)); }, generic},
      {"unknown error", [](const std::string&) { fault::ThrowOnNextFsync(); },
       "Failed to write persistable object(s) to file due to unknown error!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = persistency::PropertyStore::Create(path_);
    store->Data().put("devicemanager.id", "old");
    ASSERT_TRUE(store->Write());
    const std::string before = ReadFile(path_);

    store->Data().put("devicemanager.id", "new");
    c.break_it(path_);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store->Write());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_stderr);
    EXPECT_EQ(ReadFile(path_), before);
    // Clears what the case left at the temporary path, such as the directory put there as an
    // obstacle, so that the next case's first write can succeed. A path that does not exist is no
    // error here.
    fs::remove_all(persistency::TemporaryPathFor(path_));
  }
}

TEST_F(PropertyStoreTest, FailedRenameReportsTheReason) {
  // Created before the directory takes the file's place, so that the write is what meets the
  // obstacle and not the reading.
  auto store = persistency::PropertyStore::Create(path_);
  // Something that cannot be replaced by a file stands where the store file goes.
  fs::create_directories(fs::path(path_) / "child");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(store->Write());
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the start is compared, as the paths and the system's wording follow.
  EXPECT_EQ(err.rfind("Failed to write persistable object(s) to file: cannot rename ", 0), 0u) << err;
  EXPECT_TRUE(fs::is_directory(path_));
  // A failed rename must also take its temporary file away, unlike a crash, which gets no chance
  // to.
  EXPECT_FALSE(fs::exists(persistency::TemporaryPathFor(path_)));
}

TEST_F(PropertyStoreTest, CrashBeforeTheRenameKeepsTheOldFile) {
  auto store = persistency::PropertyStore::Create(path_);
  store->Data().put("devicemanager.id", "old");
  ASSERT_TRUE(store->Write());
  const std::string before = ReadFile(path_);
  store->Data().put("devicemanager.id", "new");

  // The child gets its own copy of the store and of the fault switch, so the kill is armed there
  // only and the parent can go on writing.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fault::KillOnNextRename();
    store->Write();
    // If the kill did not happen, this leaves at once without running the rest of the test a
    // second time; the normal exit then fails the signal check in the parent.
    _exit(0);  // not reached when the crash happened
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  EXPECT_EQ(ReadFile(path_), before);
  // The crash came after the new content was complete.
  EXPECT_EQ(ReadFile(persistency::TemporaryPathFor(path_)),
            kDeclaration + "<devicemanager><id>new</id></devicemanager>");
  // A reader looks only at the real file and ignores the complete but never renamed content next
  // to it.
  EXPECT_EQ(persistency::PropertyStore::Create(path_)->Data().get<std::string>("devicemanager.id"), "old");

  // The next save simply replaces the leftover.
  ASSERT_TRUE(store->Write());
  // The parent's tree still holds the new name, so its write needs no further change to the data.
  EXPECT_EQ(ReadFile(path_), kDeclaration + "<devicemanager><id>new</id></devicemanager>");
  EXPECT_TRUE(StrayFiles().empty());
}

class Saver : public persistency::Persistable {
 public:
  using persistency::Persistable::Persistable;
  // A node with text and no children, enough to recognise the result.
  pt::ptree Save() override { return pt::ptree("saved"); }
};

TEST(PersistableTest, TriggerSaveCallsTheOwnersTrigger) {
  int calls = 0;
  Saver saver([&calls] { ++calls; });
  saver.TriggerSave();
  saver.TriggerSave();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(saver.Save().data(), "saved");

  // A null trigger is accepted at construction and shows only when a save is triggered, as the
  // exception of calling an empty std::function.
  Saver without_trigger(nullptr);
  EXPECT_THROW(without_trigger.TriggerSave(), std::bad_function_call);
}

}  // namespace
