/*
 * Builds the tree of nodes that requests walk: a node keeps its children by id, answers a read
 * with their ids by default, and refuses the other operations. A Redirector keeps the child
 * handling but hands the four operations to callbacks. Results travel in p_out, which comes in as
 * NONE or already holds a tree to extend. Nothing here locks, so a change to the children must not
 * overlap other use of the node.
 */
#include "remoteitf/Resource.h"

#include <boost/property_tree/json_parser.hpp>
#include <sstream>
#include <stdexcept>

namespace remoteitf {

Resource::Resource(std::string id) : id_(std::move(id)) {
  if (id_.empty()) {
    throw std::invalid_argument("Cannot create resource without a valid ID");
  }
}

Resource::Ptr Resource::Create(std::string id) { return std::make_shared<Resource>(std::move(id)); }

std::string Resource::GetID() { return id_; }

void Resource::Get(const std::vector<CallParameter>& /*params*/, CallParameter* p_out) {
  if (p_out == nullptr) {
    throw std::logic_error("p_out nullptr");
  }
  PTreePtr tree;
  if (p_out->type == CallParameter::NONE) {
    tree = std::make_shared<boost::property_tree::ptree>();
    p_out->type = CallParameter::PROPERTY_TREE;
    p_out->data = tree;
  } else if (p_out->type == CallParameter::PROPERTY_TREE) {
    tree = boost::any_cast<PTreePtr>(p_out->data);
  } else {
    throw std::logic_error("p_out unsupported data type");
  }
  GetChildren(tree);
}

IResource::Ptr Resource::GetChildByID(std::string id) {
  auto it = children_.find(id);
  if (it == children_.end()) {
    OSTREL_THROW(NotFound, "Child with id '" + id + "' does not exist.");
  }
  return it->second;
}

void Resource::AddChild(IResource::Ptr child) {
  if (!child) {
    OSTREL_THROW(InvalidArgument, "Pointer to child is NULL.");
  }
  if (child.get() == this) {
    OSTREL_THROW(InvalidArgument, "A Resource cannot be added to itself.");
  }
  std::string child_id = child->GetID();
  // Checked first because emplace would keep the old child and silently drop the new one.
  if (children_.count(child_id) != 0) {
    OSTREL_THROW(AlreadyExists, "A child with id '" + child_id + "' already exists.");
  }
  children_.emplace(std::move(child_id), std::move(child));
}

void Resource::RemoveAllChilds() {
  children_.clear();
  unlisted_.clear();
}

// Goes by children_ alone, so unlisted children are included. The result is ordered by id and
// shares ownership, which keeps the children alive after a removal.
std::vector<IResource::Ptr> Resource::GetChildResources() {
  std::vector<IResource::Ptr> result;
  result.reserve(children_.size());
  for (const auto& child : children_) {
    result.push_back(child.second);
  }
  return result;
}

void Resource::Set(const std::vector<CallParameter>& /*params*/, CallParameter* p_out) {
  if (p_out == nullptr) {
    throw std::logic_error("p_out nullptr");
  }
  OSTREL_THROW(NotImplemented, "Default base class method should not be called");
}

void Resource::Add(const std::vector<CallParameter>& /*params*/, CallParameter* p_out) {
  if (p_out == nullptr) {
    throw std::logic_error("p_out nullptr");
  }
  OSTREL_THROW(NotImplemented, "Default base class method should not be called");
}

void Resource::Delete(const std::vector<CallParameter>& /*params*/, CallParameter* p_out) {
  if (p_out == nullptr) {
    throw std::logic_error("p_out nullptr");
  }
  OSTREL_THROW(NotImplemented, "Default base class method should not be called");
}

// Clears the id from both containers: left in unlisted_, it would hide a child added later under
// the same id. An unknown id does nothing.
void Resource::DeleteChild(std::string id) {
  unlisted_.erase(id);
  children_.erase(id);
}

// Appends to whatever tree already holds, in id order: children b, a and an unlisted c add {"id":
// "a"} and then {"id": "b"}.
IResource::PTreePtr Resource::GetChildren(PTreePtr tree) {
  if (!tree || children_.empty()) {
    return tree;
  }
  for (const auto& child : children_) {
    if (!unlisted_.empty() && unlisted_.count(child.first) != 0) {
      continue;
    }
    boost::property_tree::ptree element;
    element.put("id", child.first);
    // The empty key is how property_tree marks array elements, so write_json prints a tree of them
    // as a JSON array.
    tree->push_back(std::make_pair(std::string(), element));
  }
  return tree;
}

void Resource::AddUnlistedChild(IResource::Ptr child) {
  // Read before the move below empties child; a null child gets past this line so that AddChild
  // can refuse it.
  const std::string id = child ? child->GetID() : std::string();
  AddChild(std::move(child));
  // Comes last, so that a child AddChild refuses, such as one with a duplicate id, does not hide
  // the one already there.
  unlisted_.insert(id);
}

Resource::Ptr Resource::CreateChild(std::string id) {
  auto child = Create(std::move(id));
  AddChild(child);
  return child;
}

Redirector::Redirector(std::string id, Operation get, Operation set, Operation add, Operation del)
    : Resource(std::move(id)),
      get_(std::move(get)),
      set_(std::move(set)),
      add_(std::move(add)),
      delete_(std::move(del)) {}

Redirector::Ptr Redirector::Create(std::string id, Operation get, Operation set, Operation add,
                                   Operation del) {
  return std::make_shared<Redirector>(std::move(id), std::move(get), std::move(set), std::move(add),
                                      std::move(del));
}

// p_out is not checked here: the callback gets it as passed, null included. The child list appears
// in an answer only if the callback adds it, though GetChildByID still finds the children.
void Redirector::Get(const std::vector<CallParameter>& params, CallParameter* p_out) { get_(params, p_out); }
void Redirector::Set(const std::vector<CallParameter>& params, CallParameter* p_out) { set_(params, p_out); }
void Redirector::Add(const std::vector<CallParameter>& params, CallParameter* p_out) { add_(params, p_out); }
void Redirector::Delete(const std::vector<CallParameter>& params, CallParameter* p_out) {
  delete_(params, p_out);
}

IResource::PTreePtr PrepareTreeResult(CallParameter* p_out) {
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  if (p_out->type == CallParameter::NONE) {
    auto tree = std::make_shared<boost::property_tree::ptree>();
    p_out->type = CallParameter::PROPERTY_TREE;
    p_out->data = tree;
    return tree;
  }
  if (p_out->type == CallParameter::PROPERTY_TREE) {
    // Callers write into the tree at once: a result that claims a tree but holds
    // none (or something else) is refused instead of dereferenced.
    const auto* tree = boost::any_cast<IResource::PTreePtr>(&p_out->data);
    if (tree != nullptr && *tree) {
      return *tree;
    }
  }
  throw std::invalid_argument("p_out invalid data type");
}

namespace {

boost::property_tree::ptree ParseJson(const std::string& json) {
  boost::property_tree::ptree tree;
  std::istringstream in(json);
  boost::property_tree::read_json(in, tree);
  return tree;
}

}  // namespace

void SetJsonResult(CallParameter* p_out, std::string json) {
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  if (p_out->type == CallParameter::NONE) {
    p_out->type = CallParameter::JSON_TEXT;
    p_out->data = std::move(json);
    return;
  }
  // NONE has returned above, so this yields the existing tree or throws; a second call on a
  // JSON_TEXT result therefore fails rather than replacing the text.
  const IResource::PTreePtr tree = PrepareTreeResult(p_out);
  // Parsing finishes before the first push_back, so malformed JSON throws with tree unchanged. A
  // tree with one element and the text [{"id": "a"}, {"id": "b"}] ends up with three.
  for (auto& child : ParseJson(json)) {
    tree->push_back(std::move(child));
  }
}

boost::property_tree::ptree TreeOfResult(const CallParameter& result) {
  if (result.type == CallParameter::JSON_TEXT) {
    return ParseJson(boost::any_cast<const std::string&>(result.data));
  }
  if (result.type == CallParameter::PROPERTY_TREE) {
    const auto* tree = boost::any_cast<IResource::PTreePtr>(&result.data);
    if (tree != nullptr && *tree) {
      return **tree;
    }
  }
  throw std::invalid_argument("result holds no tree");
}

IResource::PTreePtr FindRequestParameters(const std::vector<CallParameter>& params) {
  for (const auto& param : params) {
    if (param.type == CallParameter::REQUEST_PARAMETERS) {
      // Copies the pointer, not the tree: changes made by the caller show in the parameter.
      return boost::any_cast<IResource::PTreePtr>(param.data);
    }
  }
  return nullptr;
}

void NotImplementedOperation(const std::vector<CallParameter>& /*params*/, CallParameter* /*p_out*/) {
  OSTREL_THROW(NotImplemented, "This method should not be called on this object!");
}

}  // namespace remoteitf
