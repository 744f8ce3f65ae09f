#pragma once
// How the operation nodes that a settings resource builds for itself reach it.

#include <memory>
#include <mutex>
#include <vector>

#include "remoteitf/Exceptions.h"
#include "remoteitf/Resource.h"

namespace domain {

// The child nodes (for example "props") hold the link, never the resource itself: a
// web-server worker that walked to a child keeps only the child alive, so the resource
// may be gone by the time the operation runs. Bound once by the resource's Create,
// read by any worker thread.
template <typename Node>
class ResourceLink {
 public:
  void Bind(const std::shared_ptr<Node>& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    node_ = node;
  }

  // The resource, kept alive for the caller; fails when it no longer exists.
  std::shared_ptr<Node> Lock() const {
    std::shared_ptr<Node> node;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      node = node_.lock();
    }
    if (!node) {
      OSTREL_THROW(remoteitf::NotFound, "The resource no longer exists.");
    }
    return node;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<Node> node_;
};

// The "props" child of a settings resource: GET and PUT reach the resource's
// GetProperties and SetProperties through the link; POST and DELETE are not offered.
template <typename Node>
remoteitf::Redirector::Ptr PropsRedirector(const std::shared_ptr<ResourceLink<Node>>& link) {
  return remoteitf::Redirector::Create(
      "props",
      [link](const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
        link->Lock()->GetProperties(params, p_out);
      },
      [link](const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
        link->Lock()->SetProperties(params, p_out);
      },
      &remoteitf::NotImplementedOperation, &remoteitf::NotImplementedOperation);
}

}  // namespace domain
