#pragma once
// A resource node whose children change while others walk them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remoteitf/Resource.h"

namespace domain {

// The device's control-loop node ("cloops"): its children are replaced on the event
// loop (a changed number of loops in an alive message) while web-server workers walk
// and read them.
//
// Threads: any. Every child operation holds the node's own mutex just for the
// resource base's bookkeeping of the children; a change of the children is counted
// in ListChanges once made, outside the mutex.
class GuardedResource : public remoteitf::Resource {
 public:
  explicit GuardedResource(std::string id);

  IResource::Ptr GetChildByID(std::string id) override;
  void AddChild(IResource::Ptr child) override;
  void RemoveAllChilds() override;
  std::vector<IResource::Ptr> GetChildResources() override;
  void DeleteChild(std::string id) override;
  PTreePtr GetChildren(PTreePtr tree) override;

 private:
  std::mutex mutex_;
};

}  // namespace domain
