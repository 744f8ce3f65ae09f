/*
 * Builds the resource tree that the server tests put behind the handler. Echo, Answer and Thrower
 * make the operations that BuildTestTree hangs into the tree as Redirector nodes: they record and
 * echo a request, give a prepared answer, or throw. Record turns the parameters of an operation
 * into a Call, and the Recorder collects the calls under its mutex for the test to read. The
 * operations share ownership of the recorder, so it lives at least as long as the tree.
 */
#include "TestResources.h"

#include <boost/filesystem/exception.hpp>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "remoteitf/IUploadCheck.h"

namespace testsupport {

using boost::property_tree::ptree;
using remoteitf::CallParameter;
using remoteitf::Redirector;
using PTreePtr = std::shared_ptr<ptree>;
using Operation = Redirector::Operation;

void Recorder::Add(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<Call> Recorder::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made under the lock, so a test can walk the result while requests still add calls.
  return calls_;
}

size_t Recorder::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

namespace {

// Copies what the parameters point to, so the Call stays valid after the operation has returned.
// The types are noted in the order they came. any_cast wants the exact stored type: a shared
// pointer to a tree for headers and request parameters, a std::string for a path.
Call Record(const std::string& operation, const std::string& node, const std::vector<CallParameter>& params) {
  Call call;
  call.operation = operation;
  call.node = node;
  for (const auto& param : params) {
    call.param_types.push_back(param.type);
    if (param.type == CallParameter::HTTP_HEADERS) {
      call.headers = *boost::any_cast<PTreePtr>(param.data);
    } else if (param.type == CallParameter::REQUEST_PARAMETERS) {
      call.params = *boost::any_cast<PTreePtr>(param.data);
    } else if (param.type == CallParameter::FILE_PATH) {
      call.file_path = boost::any_cast<std::string>(param.data);
      struct stat info {};
      // Kept apart from the content, because a missing file and an empty one both read as an empty
      // string. The file is looked at during the operation, since an upload's temporary file may
      // be gone once the request is over.
      call.file_existed = ::stat(call.file_path.c_str(), &info) == 0;
      std::ifstream in(call.file_path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      call.file_content = content.str();
    }
  }
  return call;
}

Operation Echo(std::shared_ptr<Recorder> recorder, const std::string& name) {
  return [recorder, name](const std::vector<CallParameter>& params, CallParameter* p_out) {
    Call call = Record(name, "echo", params);
    auto tree = remoteitf::PrepareTreeResult(p_out);
    *tree = call.params;
    // The move comes last: the answer above is copied from call.params, which is empty or
    // unspecified afterwards.
    recorder->Add(std::move(call));
  };
}

// Adapts a function that only fills in the answer to the signature of an operation; the request's
// parameters are ignored.
Operation Answer(std::function<void(CallParameter*)> fill) {
  return [fill](const std::vector<CallParameter>&, CallParameter* p_out) { fill(p_out); };
}

// The kind is looked up when the operation runs, not when the tree is built. Any name without a
// branch, "int" among them, falls through to the throw of 42, which no handler for std::exception
// catches.
Operation Thrower(const std::string& kind) {
  return [kind](const std::vector<CallParameter>&, CallParameter*) {
    if (kind == "invalid") OSTREL_THROW(remoteitf::InvalidArgument, "One or more parameters invalid or missing");
    if (kind == "failed") OSTREL_THROW(remoteitf::ExecutionFailed, "Could not clear error list.");
    if (kind == "stdinvalid") throw std::invalid_argument("bad value");
    if (kind == "notfound") OSTREL_THROW(remoteitf::NotFound, "Child with id 'x' does not exist.");
    if (kind == "notimpl") OSTREL_THROW(remoteitf::NotImplemented, "This method should not be called on this object!");
    if (kind == "exists") OSTREL_THROW(remoteitf::AlreadyExists, "A child with id 'x' already exists.");
    if (kind == "noanswer") OSTREL_THROW(remoteitf::NoAnswer, "The device did not answer.");
    if (kind == "busy") {
      // Built by hand because it takes more than a message: the source position and a duration of
      // five seconds go with it.
      throw remoteitf::BusBusy(0, "The field bus is busy; try again later.",
                               generic::SourceInfo(__FILE__, __LINE__, __PRETTY_FUNCTION__), std::chrono::seconds(5));
    }
    if (kind == "std") throw std::runtime_error("runtime failure");
    if (kind == "nospace" || kind == "denied") {
      // The error code is what tells the two apart: ENOSPC for a full disk, EACCES for a refused
      // permission. Operation and path are the same in both.
      throw boost::filesystem::filesystem_error(
          "rename", "/data/x",
          boost::system::error_code(kind == "nospace" ? ENOSPC : EACCES, boost::system::system_category()));
    }
    if (kind == "generic") OSTREL_THROW(generic::Exception, "not of the remote family");
    throw 42;
  };
}

// Takes uploads of at most kUploadLimit bytes and records every size it judges as a
// "Check" call whose parameter "size" holds it.
class LimitedUpload : public remoteitf::Resource, public remoteitf::IUploadCheck {
 public:
  explicit LimitedUpload(std::shared_ptr<Recorder> recorder) : Resource("limited"), recorder_(std::move(recorder)) {}
  void Add(const std::vector<CallParameter>& params, CallParameter*) override {
    recorder_->Add(Record("Add", "limited", params));
  }
  void CheckUploadSize(const std::vector<CallParameter>&, unsigned long long size) override {
    Call call;
    call.operation = "Check";
    call.node = "limited";
    call.params.put("size", size);
    // Recorded before the limit is applied, so a refused size shows up among the calls too. A size
    // of exactly 200000 passes, 200001 throws.
    recorder_->Add(std::move(call));
    if (size > kUploadLimit) throw std::invalid_argument("upload too large");
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace

std::vector<std::string> ThrowKinds() {
  // BuildTestTree makes one node under throw for each name. A new kind needs a branch in Thrower
  // as well, or its node throws 42.
  return {"invalid", "failed", "stdinvalid", "notfound", "notimpl", "exists",
          "noanswer", "busy", "std", "nospace", "denied", "generic", "int"};
}

// Covers what the JSON writer has to take care of: a bracket after a space, escapes, UTF-8, an
// array and an empty subtree. put reads its key as a path, so the names used here must not contain
// dots.
ptree JsonSample() {
  ptree tree;
  tree.put("plain", "x ]");
  tree.put("escapes", "q\"b\\s/\b\f\n\r\t\x01 end");
  tree.put("utf8", "\xC3\xA4\xE2\x82\xAC");
  ptree list;
  for (const char* value : {"1", "  ]", ""}) {
    ptree element;
    element.put_value(value);
    // The empty key makes the child an array element.
    list.push_back(std::make_pair("", element));
  }
  tree.add_child("list", list);
  tree.add_child("empty", ptree());
  return tree;
}

remoteitf::Resource::Ptr BuildTestTree(std::shared_ptr<Recorder> recorder, const std::string& served_file) {
  auto root = remoteitf::Resource::Create("root");
  // CreateChild hands back the new child, so the chain nests: v1, then a, then b.
  root->CreateChild("v1")->CreateChild("a")->CreateChild("b");
  root->AddChild(Redirector::Create("echo", Echo(recorder, "Get"), Echo(recorder, "Set"), Echo(recorder, "Add"),
                                    Echo(recorder, "Delete")));
  // Fills the places of operations a node does not have; Redirector::Create takes them in the
  // order Get, Set, Add, Delete, as the echo node shows.
  auto not_offered = remoteitf::NotImplementedOperation;
  // Relies on the header tree being the first parameter; with an empty list at() throws instead of
  // reading past the end.
  root->AddChild(Redirector::Create(
      "headers",
      [](const std::vector<CallParameter>& params, CallParameter* p_out) {
        *remoteitf::PrepareTreeResult(p_out) = *boost::any_cast<PTreePtr>(params.at(0).data);
      },
      not_offered, not_offered, not_offered));
  root->AddChild(Redirector::Create(
      "json", Answer([](CallParameter* p_out) { *remoteitf::PrepareTreeResult(p_out) = JsonSample(); }), not_offered,
      not_offered, not_offered));

  auto result = root->CreateChild("result");
  // Get and Set give the same answer. The lambda holds references to locals, so it may be used
  // only while the tree is being built; the fill functions are copied into the nodes.
  auto answer_node = [&](const std::string& id, std::function<void(CallParameter*)> fill) {
    result->AddChild(Redirector::Create(id, Answer(fill), Answer(fill), not_offered, not_offered));
  };
  // Leaves the answer just as the caller passed it in.
  answer_node("none", [](CallParameter*) {});
  // The type promises a tree but the pointer is null.
  answer_node("nulltree", [](CallParameter* p_out) {
    p_out->type = CallParameter::PROPERTY_TREE;
    p_out->data = PTreePtr();
  });
  // The type promises a path but the data is an int, so a cast to std::string fails.
  answer_node("badfile", [](CallParameter* p_out) {
    p_out->type = CallParameter::FILE_PATH;
    p_out->data = 5;
  });
  answer_node("file", [served_file](CallParameter* p_out) {
    p_out->type = CallParameter::FILE_PATH;
    p_out->data = served_file;
  });
  answer_node("nofile", [](CallParameter* p_out) {
    p_out->type = CallParameter::FILE_PATH;
    // Wrapped in std::string, since a bare literal would be stored as a character pointer and
    // would not match a cast to std::string.
    p_out->data = std::string("/nonexistent/ostrel-test-file.txt");
  });
  // Rendered answers of a chosen length, and one that changes with every call.
  const auto rendered = [](unsigned count, unsigned last) {
    std::string text = "[";
    // Strings 9, 19, 29 and so on are replaced by last, and the final comma is overwritten by the
    // closing bracket. rendered(10, 7) thus ends in "8","7"].
    for (unsigned i = 0; i < count; ++i) text += "\"" + std::to_string(i % 10 == 9 ? last : i) + "\",";
    text.back() = ']';
    return text;
  };
  result->AddChild(Redirector::Create(
      "rendered",
      [rendered](const std::vector<CallParameter>& params, CallParameter* p_out) {
        const auto fields = remoteitf::FindRequestParameters(params);
        // Without request parameters, or when n is absent or not a number, 1000 strings are
        // rendered.
        remoteitf::SetJsonResult(p_out, rendered(fields ? fields->get("n", 1000u) : 1000u, 9));
      },
      not_offered, not_offered, not_offered));
  // Shared and atomic because the copies of the operation for Get and Set count together, on
  // whichever thread they run. The first call puts 1 into a hundred of the thousand strings, the
  // second puts 2 there.
  auto calls = std::make_shared<std::atomic<unsigned>>(0);
  answer_node("changing", [rendered, calls](CallParameter* p_out) {
    remoteitf::SetJsonResult(p_out, rendered(1000, ++*calls));
  });

  root->AddChild(std::make_shared<LimitedUpload>(recorder));

  auto throwers = root->CreateChild("throw");
  for (const auto& kind : ThrowKinds()) {
    throwers->AddChild(Redirector::Create(kind, Thrower(kind), Thrower(kind), Thrower(kind), Thrower(kind)));
  }
  return root;
}

}  // namespace testsupport
