#pragma once
// A tree of resources behind the handler in the server tests; each node shows
// one behaviour (echo, a fixed result kind, a thrown exception) and records
// what reached it. Operations run on civetweb's worker threads: the recorder
// is locked.

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remoteitf/Resource.h"

namespace testsupport {

struct Call {
  std::string operation;  // "Get", "Set", "Add", "Delete"
  std::string node;
  std::vector<int> param_types;
  boost::property_tree::ptree headers;
  boost::property_tree::ptree params;
  std::string file_path;  // PUT upload as the operation saw it
  std::string file_content;
  bool file_existed = false;
};

class Recorder {
 public:
  void Add(Call call);
  std::vector<Call> Calls() const;
  size_t Count() const;
  // Forgets the calls (the HTTP fuzzer makes millions).
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// root
//   v1/a/b               plain resources
//   echo                 every operation records and answers the request parameters
//   headers              GET answers the header tree
//   json                 GET answers JsonSample()
//   result/none|nulltree|badfile|file|nofile   GET answers that output kind
//   result/rendered?n=N  GET answers a rendered array of N (default 1000) strings
//   result/changing      GET answers a rendered array that differs from call to call
//   limited              takes uploads of at most kUploadLimit bytes, recording the sizes judged
//   throw/<kind>         every operation throws (kinds in ThrowKinds())
constexpr unsigned long long kUploadLimit = 200000;

remoteitf::Resource::Ptr BuildTestTree(std::shared_ptr<Recorder> recorder, const std::string& served_file);

boost::property_tree::ptree JsonSample();
std::vector<std::string> ThrowKinds();

}  // namespace testsupport
