// REST requests below the web server: the path is split and walked through a resource
// tree with a device manager and its devices, the query string and form body are
// tokenised, the request headers read into their tree, the answer rendered as JSON;
// and arbitrary result trees are rendered on their own.
//
// Properties: path segments are never empty and hold no '/'; a query or form field
// is stored exactly as given, or not at all; every header can be found under its
// name; every rendering is valid JSON (strict reader: UTF-8, escapes) that reads back
// as the tree it came from; nothing leaks.

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <boost/asio/io_service.hpp>
#include <civetweb.h>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "FuzzAnswer.h"
#include "FuzzSupport.h"
#include "domain/devices/DeviceManager.h"
#include "domain_manager/ManagerTestSupport.h"
#include "remoteitf/Exceptions.h"
#include "remoteitf/Resource.h"
#include "restapi/RESTRequestHandler.h"
#include "restapi/RequestPath.h"
#include "restapi/Responses.h"
#include "util/DottedKey.h"

namespace {

using fuzz::PTree;

// The resource tree of the API with a few devices, built once: a request must not
// change what the next one sees beyond what the resources themselves keep.
struct Api {
  Api() : errlists("rest"), bus(std::make_shared<testsupport::FakeFieldBus>(io)) {
    manager = domain::DeviceManager::Create("devicemanager", [] {}, bus, io,
                                            std::make_shared<testsupport::FakeLogClient>(), errlists.Path().string());
    for (unsigned char address : {1, 2, 42}) {
      bus->Deliver(mgrtest::Alive(address, static_cast<unsigned char>(address % 5)));
    }
    io.poll();
    root = remoteitf::Resource::Create("api");
    root->AddChild(manager);
    auto system = std::static_pointer_cast<remoteitf::Resource>(remoteitf::Resource::Create("system"));
    system->CreateChild("ops");
    root->AddChild(system);
    handler = restapi::RESTRequestHandler::Create("/api/", root);
  }
  fuzz::ScratchDir errlists;
  boost::asio::io_service io;
  std::shared_ptr<testsupport::FakeFieldBus> bus;
  domain::DeviceManager::Ptr manager;
  remoteitf::IResource::Ptr root;
  restapi::RESTRequestHandler::Ptr handler;
};

Api* api = nullptr;

void CheckRendering(FuzzedDataProvider& input) {
  const PTree tree = fuzz::ConsumeTree(input, 5);
  if (!fuzz::IsRepresentable(tree)) {
    // JSON has no node with a value and members; refusing it is the writer's business.
    try {
      (void)restapi::PTreeToJSON(tree);
    } catch (const std::exception&) {
    }
    return;
  }
  const std::string rendered = restapi::PTreeToJSON(tree);
  if (tree.empty()) {
    FUZZ_REQUIRE(rendered == "[]", rendered);
    return;
  }
  fuzz::RequireJsonRoundTrip(tree, rendered);
}

std::vector<std::string> SplitChecked(const std::string& path) {
  const std::vector<std::string> segments = restapi::SplitPath(path);
  for (const std::string& segment : segments) {
    FUZZ_REQUIRE(!segment.empty() && segment.find('/') == std::string::npos, path);
  }
  // Nothing but slashes is lost.
  std::string without_slashes;
  for (char c : path) {
    if (c != '/') without_slashes += c;
  }
  FUZZ_REQUIRE(boost::algorithm::join(segments, "") == without_slashes, path);
  return segments;
}

// Tokenises text into a tree of its own and into fields, and checks the own tree
// against the pieces: a run of '=' separates key and value (the handler's tests pin
// "a==1" as a=1); a piece of exactly a key and a value is stored exactly as given (the
// last of a key wins); a piece with more parts has no unambiguous value and is not taken.
void TokeniseChecked(PTree& fields, const std::string& given) {
  const std::string text(given.c_str());  // the handler gets it as a C string
  restapi::RESTRequestHandler::TokeniseRequestParams(fields, text.c_str(), "&");
  PTree own;
  restapi::RESTRequestHandler::TokeniseRequestParams(own, text.c_str(), "&");
  std::map<std::string, std::string> expected;
  std::set<std::string> refused;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
      const size_t equals = piece.find('=', from);
      parts.push_back(piece.substr(from, equals == std::string::npos ? std::string::npos : equals - from));
      if (equals == std::string::npos) break;
      from = piece.find_first_not_of('=', equals);
      if (from == std::string::npos) {
        parts.emplace_back();
        break;
      }
    }
    if (parts.size() == 2 && util::IsDottedKey(parts[0])) {
      expected[parts[0]] = parts[1];
    } else if (parts.size() > 2 && util::IsDottedKey(parts[0])) {
      refused.insert(parts[0]);
    }
    start = end + 1;
  }
  for (const auto& field : expected) {
    const auto stored = own.get_optional<std::string>(PTree::path_type(field.first, '.'));
    FUZZ_REQUIRE(stored && *stored == field.second, "field '" + field.first + "' of '" + text + "'");
  }
  for (const std::string& key : refused) {
    if (expected.count(key) == 0) {
      const auto stored = own.get_optional<std::string>(PTree::path_type(key, '.'));
      FUZZ_REQUIRE(!stored || stored->empty(), "field '" + key + "' of '" + text + "' taken as '" + *stored + "'");
    }
  }
}

void CheckRequest(FuzzedDataProvider& input) {
  const std::string path = "/api/" + input.ConsumeRandomLengthString(96);
  const std::string query = input.ConsumeRandomLengthString(128);
  const std::string form = input.ConsumeRandomLengthString(128);

  std::vector<std::string> names;
  std::vector<std::string> values;
  const size_t header_count = input.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < header_count; ++i) {
    // As civetweb delivers names: printable ASCII without ':', never empty.
    std::string name = input.ConsumeRandomLengthString(24);
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c < 33 || c > 126 || c == ':'; }),
               name.end());
    if (name.empty()) name = "X";
    names.push_back(name);
    values.push_back(input.ConsumeRandomLengthString(48));
  }
  mg_request_info info{};
  info.num_headers = static_cast<int>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    info.http_headers[i].name = names[i].c_str();
    info.http_headers[i].value = values[i].c_str();
  }
  auto headers = std::make_shared<PTree>();
  api->handler->ReadHttpHeader(*headers, &info);
  for (const std::string& name : names) {
    FUZZ_REQUIRE(!util::IsDottedKey(name) || headers->get_child_optional(PTree::path_type(name, '.')), "header '" + name + "'");
  }

  auto fields = std::make_shared<PTree>();
  TokeniseChecked(*fields, query);
  TokeniseChecked(*fields, form);

  // The walk as the handler does it: below the base, one child per segment.
  std::vector<std::string> segments = SplitChecked(path);
  remoteitf::IResource::Ptr target = api->root;
  for (size_t i = 1; i < segments.size() && target; ++i) {
    try {
      target = target->GetChildByID(segments[i]);
    } catch (const remoteitf::NotFound&) {
      return;
    }
  }
  if (!target) {
    return;
  }
  remoteitf::CallParameter out;
  try {
    if (input.ConsumeBool()) {
      target->Get(fuzz::RequestParams(fields, headers), &out);
    } else {
      target->Set(fuzz::RequestParams(fields, headers), &out);
    }
  } catch (const remoteitf::Exception&) {
    return;  // answered with 4xx/5xx as the exception's kind says
  } catch (const std::invalid_argument&) {
    return;
  } catch (const boost::property_tree::ptree_error&) {
    return;
  }
  api->io.restart();
  api->io.poll();
  fuzz::RequireValidAnswer(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogging();
  api = new Api();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    CheckRendering(input);
  } else {
    CheckRequest(input);
  }
  return 0;
}
