#pragma once

#include <functional>
#include <map>
#include <set>

#include "remoteitf/Exceptions.h"
#include "remoteitf/IResource.h"

namespace remoteitf {

class Resource : public IResource {
 public:
  using Ptr = std::shared_ptr<Resource>;

  explicit Resource(std::string id);
  ~Resource() override = default;

  static Ptr Create(std::string id);

  std::string GetID() override;
  void Get(const std::vector<CallParameter>& params, CallParameter* p_out) override;
  IResource::Ptr GetChildByID(std::string id) override;
  void AddChild(IResource::Ptr child) override;
  void RemoveAllChilds() override;
  std::vector<IResource::Ptr> GetChildResources() override;
  void Set(const std::vector<CallParameter>& params, CallParameter* p_out) override;
  void Add(const std::vector<CallParameter>& params, CallParameter* p_out) override;
  void Delete(const std::vector<CallParameter>& params, CallParameter* p_out) override;
  void DeleteChild(std::string id) override;
  PTreePtr GetChildren(PTreePtr tree) override;

  // Creates a plain child, adds it through AddChild and returns it for grandchildren.
  Ptr CreateChild(std::string id);
  // A child that a request reaches by its id but the listing (GetChildren) leaves
  // out, so that the answers of clients that list the tree stay as they were.
  void AddUnlistedChild(IResource::Ptr child);

 private:
  std::string id_;
  std::map<std::string, IResource::Ptr> children_;
  std::set<std::string> unlisted_;
};

// A node whose four operations are callbacks of its builder.
class Redirector : public Resource {
 public:
  using Ptr = std::shared_ptr<Redirector>;
  using Operation = std::function<void(const std::vector<CallParameter>&, CallParameter*)>;

  Redirector(std::string id, Operation get, Operation set, Operation add, Operation del);
  static Ptr Create(std::string id, Operation get, Operation set, Operation add, Operation del);

  void Get(const std::vector<CallParameter>& params, CallParameter* p_out) override;
  void Set(const std::vector<CallParameter>& params, CallParameter* p_out) override;
  void Add(const std::vector<CallParameter>& params, CallParameter* p_out) override;
  void Delete(const std::vector<CallParameter>& params, CallParameter* p_out) override;

 private:
  Operation get_;
  Operation set_;
  Operation add_;
  Operation delete_;
};

// Shared helpers of the resource operation pattern.

// Makes p_out a property-tree result (type 0 -> 4 with a new tree, type 4 kept) and
// returns the tree. Throws std::invalid_argument for a null p_out or another type.
IResource::PTreePtr PrepareTreeResult(CallParameter* p_out);

// Makes p_out a rendered result (type 0 -> 6). A property-tree result (type 4)
// receives the rendered elements as children instead. Throws std::invalid_argument
// for a null p_out or another type.
void SetJsonResult(CallParameter* p_out, std::string json);

// The result as a tree, whichever form it came in (a rendered result is parsed
// back): for callers in the process that read single values. Throws
// std::invalid_argument for a result of another type or a property-tree result
// without a tree.
boost::property_tree::ptree TreeOfResult(const CallParameter& result);

// The first REQUEST_PARAMETERS tree of params, or nullptr.
IResource::PTreePtr FindRequestParameters(const std::vector<CallParameter>& params);

// The callback builders pass for operations a Redirector does not offer.
void NotImplementedOperation(const std::vector<CallParameter>& params, CallParameter* p_out);

}  // namespace remoteitf
