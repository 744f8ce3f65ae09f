/*
 * Runs the resource base's child operations one at a time under a mutex, and counts a kLoops
 * change after those that add or remove children.
 */
#include "domain/devices/GuardedResource.h"

#include <utility>

#include "domain/devices/ListChanges.h"

namespace domain {

GuardedResource::GuardedResource(std::string id) : remoteitf::Resource(std::move(id)) {}

remoteitf::IResource::Ptr GuardedResource::GetChildByID(std::string id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The qualified call bypasses virtual dispatch; an unqualified one would re-enter this override
  // and lock the non-recursive mutex twice.
  return Resource::GetChildByID(std::move(id));
}

void GuardedResource::AddChild(IResource::Ptr child) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Resource::AddChild(std::move(child));
  }
  // Counted only after the change: a list rendered in between would otherwise keep the old
  // children under the new count.
  ListChanges::Count(ListChanges::kLoops);
}

void GuardedResource::RemoveAllChilds() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Resource::RemoveAllChilds();
  }
  ListChanges::Count(ListChanges::kLoops);
}

// Returns a vector of its own, which the caller can walk after the mutex is released.
std::vector<remoteitf::IResource::Ptr> GuardedResource::GetChildResources() {
  std::lock_guard<std::mutex> guard(mutex_);
  return Resource::GetChildResources();
}

void GuardedResource::DeleteChild(std::string id) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Resource::DeleteChild(std::move(id));
  }
  ListChanges::Count(ListChanges::kLoops);
}

remoteitf::IResource::PTreePtr GuardedResource::GetChildren(PTreePtr tree) {
  std::lock_guard<std::mutex> guard(mutex_);
  return Resource::GetChildren(std::move(tree));
}

}  // namespace domain
