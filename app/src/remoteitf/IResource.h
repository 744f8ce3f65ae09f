#pragma once

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>
#include <vector>

#include "remoteitf/CallParameter.h"

namespace remoteitf {

// A node of the resource tree behind the REST API. Nodes take no lock of their
// own: implementations whose state changes on the event loop guard it themselves.
class IResource {
 public:
  using Ptr = std::shared_ptr<IResource>;
  using PTreePtr = std::shared_ptr<boost::property_tree::ptree>;

  virtual ~IResource() = default;

  virtual std::string GetID() = 0;
  virtual void Get(const std::vector<CallParameter>& params, CallParameter* p_out) = 0;
  virtual Ptr GetChildByID(std::string id) = 0;
  virtual void AddChild(Ptr child) = 0;
  virtual void RemoveAllChilds() = 0;
  virtual std::vector<Ptr> GetChildResources() = 0;
  virtual void Set(const std::vector<CallParameter>& params, CallParameter* p_out) = 0;
  virtual void Add(const std::vector<CallParameter>& params, CallParameter* p_out) = 0;
  virtual void Delete(const std::vector<CallParameter>& params, CallParameter* p_out) = 0;
  virtual void DeleteChild(std::string id) = 0;
  virtual PTreePtr GetChildren(PTreePtr tree) = 0;
};

}  // namespace remoteitf
