// What the box reads at start: the property store (XML), the error-list files, the
// JSON configuration file and the command line. Any of the files may be damaged (a
// power cut, a full disk, a hand edit); the last input byte picks which one the
// rest of the input becomes, so that a seed is the shipped file and one byte.
//
// Properties: a store that loads is written back and loads again as the same tree,
// and the devices a manager loaded from it are saved and loaded again unchanged; an
// error list holds at most its limit, renders as valid JSON and reads back the same
// after it was written; command-line values beat the configuration file and the
// defaults; nothing leaks.

#include <boost/asio/io_service.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzAnswer.h"
#include "FuzzSupport.h"
#include "application/Application.h"
#include "domain/devices/DeviceManager.h"
#include "domain/devices/ErrorList.h"
#include "domain_manager/ManagerTestSupport.h"
#include "persistency/PropertyStore.h"
#include "platform/ProgramOptions.h"
#include "restapi/RESTRequestHandler.h"

namespace {

using fuzz::PTree;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

domain::DeviceManager::Ptr LoadManager(const PTree& store, boost::asio::io_service& io,
                                       const domain::IQuendoFieldBus::Ptr& bus, const std::string& errlist_dir) {
  return domain::DeviceManager::CreateFromPropertyTree(store, [] {}, bus, io,
                                                       std::make_shared<testsupport::FakeLogClient>(), errlist_dir);
}

void CheckPropertyStore(const std::string& content) {
  fuzz::ScratchDir dir("store");
  const std::string path = dir.Path("ostrelserver.xml");
  Write(path, content);
  persistency::PropertyStore::Ptr store;
  try {
    store = persistency::PropertyStore::Create(path);
  } catch (const boost::property_tree::xml_parser_error&) {
    return;  // documented: the box starts with an empty store
  }
  const PTree loaded = store->Data();
  FUZZ_REQUIRE(store->Write(), "a loaded store could not be written back");
  FUZZ_REQUIRE(persistency::PropertyStore::Create(path)->Data() == loaded, "the store reads back differently");

  // As the application starts: the device manager from the stored tree, or an
  // empty one when the stored devices cannot be used.
  boost::asio::io_service io;
  auto bus = std::make_shared<testsupport::FakeFieldBus>(io);
  domain::DeviceManager::Ptr manager;
  try {
    manager = LoadManager(loaded, io, bus, dir.Path("errlist"));
  } catch (const std::exception&) {
    return;
  } catch (const generic::Exception&) {
    return;
  }
  const PTree saved = manager->Save();
  store->Data().put_child("devicemanager", saved);
  FUZZ_REQUIRE(store->Write(), "the saved devices could not be written");
  const auto next = persistency::PropertyStore::Create(path);
  FUZZ_REQUIRE(LoadManager(next->Data(), io, bus, dir.Path("errlist"))->Save() == saved,
               "the saved devices load back differently");
}

void CheckErrorList(const std::string& content) {
  fuzz::ScratchDir dir("errlist");
  Write(dir.Path("7"), content);
  const auto list = domain::ErrorList::Create("errlist", dir.Path().string(), "7");
  FUZZ_REQUIRE(list->Count() <= domain::ErrorList::kMaxEntries, std::to_string(list->Count()) + " entries");
  remoteitf::CallParameter out;
  list->Get(fuzz::RequestParams(std::make_shared<PTree>()), &out);
  FUZZ_REQUIRE(fuzz::RequireValidAnswer(out), "the error list gave no JSON answer");
  const auto entries = list->Entries();
  list->Persist();
  FUZZ_REQUIRE(domain::ErrorList::Create("errlist", dir.Path().string(), "7")->Entries() == entries,
               "the error list reads back differently");
}

void CheckOptions(FuzzedDataProvider& input, bool with_file) {
  std::vector<std::string> words{"ostrelserver"};
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; ++i) {
    words.push_back(input.ConsumeRandomLengthString(48).c_str());  // argv holds C strings
  }
  std::vector<const char*> argv;
  for (const auto& word : words) {
    argv.push_back(word.c_str());
  }
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  auto options = platform::ProgramOptions::Create();
  options->AddCmdLineOptions(argc, argv.data());
  if (with_file) {
    fuzz::ScratchDir dir("conf");
    const std::string path = dir.Path("ostrelserver.conf");
    Write(path, input.ConsumeRemainingBytesAsString());
    options->AddJsonFile(path);
  }
  options->AddDefaultValues(Application::GetDefaultValues());

  std::map<std::string, std::string> given;
  std::vector<std::string> arguments;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string key;
    std::string value;
    if (platform::ProgramOptions::ParseProgramOption(words[i], key, value)) {
      given[key] = value;
    } else {
      arguments.push_back(words[i]);
    }
  }
  FUZZ_REQUIRE(options->GetArguments() == arguments, "plain arguments");
  for (const auto& option : given) {
    if (option.first.empty()) {
      continue;
    }
    FUZZ_REQUIRE(options->HasOption(option.first) && options->GetOptionValueImpl(option.first) == option.second,
                 "--" + option.first + "=" + option.second + " lost");
  }
  // What the application reads; a value of the wrong kind falls back to the default.
  (void)options->GetOptionValue<int>("server.listen", 8080);
  (void)options->GetOptionValue<unsigned int>("server.threads", 128);
  (void)options->GetOptionValue<std::string>("platform.canbus.0.emulation", "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      CheckPropertyStore(input.ConsumeRemainingBytesAsString());
      break;
    case 1:
      CheckErrorList(input.ConsumeRemainingBytesAsString());
      break;
    case 2:
      CheckOptions(input, true);
      break;
    default:
      CheckOptions(input, false);
      break;
  }
  return 0;
}
