#pragma once
// Calling resource operations as the REST handler does (the platform double is
// tests/support/FakePlatform.h).

#include <boost/any.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/IPlatform.h"
#include "remoteitf/CallParameter.h"
#include "remoteitf/IResource.h"

namespace settingstest {

using PTree = boost::property_tree::ptree;
using PTreePtr = std::shared_ptr<PTree>;
using KeyValues = std::vector<std::pair<std::string, std::string>>;
using Params = std::vector<remoteitf::CallParameter>;

// What the REST handler passes: the headers, then the query (and form) parameters.
inline Params RequestParams(const KeyValues& values) {
  remoteitf::CallParameter headers;
  headers.type = remoteitf::CallParameter::HTTP_HEADERS;
  auto header_tree = std::make_shared<PTree>();
  header_tree->add("Host", "box");
  headers.data = header_tree;
  remoteitf::CallParameter request;
  request.type = remoteitf::CallParameter::REQUEST_PARAMETERS;
  auto request_tree = std::make_shared<PTree>();
  for (const auto& value : values) {
    // push_back keeps the order and repeated keys and takes the key literally; add would read a
    // dot in it as a path, so a.b would become b below a.
    request_tree->push_back(PTree::value_type(value.first, PTree(value.second)));
  }
  request.data = request_tree;
  return {headers, request};
}

// The result tree of an operation as (key, value) pairs in order.
inline KeyValues ResultOf(const remoteitf::CallParameter& out) {
  // The type is checked before the cast. A plain std::logic_error is not a std::invalid_argument,
  // so a test that expects a refusal does not mistake this for one.
  if (out.type != remoteitf::CallParameter::PROPERTY_TREE) {
    throw std::logic_error("result is not a property tree");
  }
  KeyValues values;
  // The pointer from the cast is a temporary; the tree lives on because out holds it too. Values
  // below the first level are not taken over.
  for (const auto& child : *boost::any_cast<PTreePtr>(out.data)) {
    values.emplace_back(child.first, child.second.data());
  }
  return values;
}

enum class Method { GET, POST };

// GET or POST on a node: the node's Get or Set, as the REST handler maps them.
inline KeyValues Call(const remoteitf::IResource::Ptr& node, Method method, const KeyValues& values) {
  remoteitf::CallParameter out;
  if (method == Method::GET) {
    node->Get(RequestParams(values), &out);
  } else {
    node->Set(RequestParams(values), &out);
  }
  return ResultOf(out);
}

}  // namespace settingstest
