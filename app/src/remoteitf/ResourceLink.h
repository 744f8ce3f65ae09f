#pragma once
// How callbacks, timers and operation nodes reach an object that may be gone.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "remoteitf/Exceptions.h"
#include "remoteitf/Resource.h"

namespace remoteitf {

// A weak reference to a resource, bound once a shared pointer owns it. Resources
// register callbacks in their constructors, before they can hand out weak_from_this,
// and their child nodes must not hold them: a web-server worker that walked to a
// child keeps only the child alive, and a bus or timer registration that kept its
// resource alive would never be withdrawn.
//
// The one rule for what happens when the resource is gone: an event (a received
// message, a timer expiry) is dropped; an operation (a REST call) fails with
// NotFound and the resource's own text. Whoever gets the resource from the link
// holds it for the whole call.
//
// Bound once by the resource's Create, before the resource is handed to anyone;
// read by any thread. Every received frame passes through a link or two, so a read
// takes no lock: node_ is written once, before bound_ is set, and never again.
template <typename Node>
class ResourceLink {
 public:
  explicit ResourceLink(const char* gone_text = "The resource no longer exists.") : gone_text_(gone_text) {}

  // Fails on a second call: a reader may be using node_ already.
  void Bind(const std::shared_ptr<Node>& node) {
    std::lock_guard<std::mutex> lock(bind_mutex_);
    if (bound_.load(std::memory_order_relaxed)) {
      OSTREL_THROW(InvalidArgument, "The link is bound already.");
    }
    node_ = node;
    bound_.store(true, std::memory_order_release);
  }

  // The resource, or nothing when it is gone or not bound yet (an event that comes
  // while the constructor registers is dropped like one for a gone resource).
  std::shared_ptr<Node> TryLock() const {
    if (!bound_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    return node_.lock();
  }

  // The resource; fails when it is gone.
  std::shared_ptr<Node> Lock() const {
    std::shared_ptr<Node> node = TryLock();
    if (!node) {
      OSTREL_THROW(NotFound, gone_text_);
    }
    return node;
  }

 private:
  const char* const gone_text_;
  std::mutex bind_mutex_;  // only between binders; readers go by bound_
  std::atomic<bool> bound_{false};
  std::weak_ptr<Node> node_;  // written once, by Bind, before bound_ is set
};

template <typename Node>
using ResourceLinkPtr = std::shared_ptr<ResourceLink<Node>>;

// An event handler that calls handler(node, args...) while the resource exists and
// drops the event once it is gone.
template <typename Node, typename Handler>
auto LinkedEvent(ResourceLinkPtr<Node> link, Handler handler) {
  return [link = std::move(link), handler = std::move(handler)](auto&&... args) {
    if (const std::shared_ptr<Node> node = link->TryLock()) {
      handler(*node, std::forward<decltype(args)>(args)...);
    }
  };
}

// The same for an object that is owned by a shared pointer before it registers.
template <typename Node, typename Handler>
auto LinkedEvent(std::weak_ptr<Node> weak, Handler handler) {
  return [weak = std::move(weak), handler = std::move(handler)](auto&&... args) {
    if (const std::shared_ptr<Node> node = weak.lock()) {
      handler(*node, std::forward<decltype(args)>(args)...);
    }
  };
}

// An operation node's GET, PUT, POST or DELETE that runs member on the resource and
// fails with NotFound once it is gone.
template <typename Node>
Redirector::Operation LinkedOperation(
    ResourceLinkPtr<Node> link, void (Node::*member)(const std::vector<CallParameter>&,
                                                     CallParameter*)) {
  return [link = std::move(link), member](const std::vector<CallParameter>& params,
                                          CallParameter* p_out) { ((*link->Lock()).*member)(params, p_out); };
}

// The "props" child of a settings resource: GET and PUT reach the resource's
// GetProperties and SetProperties through the link; POST and DELETE are not offered.
template <typename Node>
Redirector::Ptr PropsRedirector(const ResourceLinkPtr<Node>& link) {
  return Redirector::Create("props", LinkedOperation(link, &Node::GetProperties),
                                       LinkedOperation(link, &Node::SetProperties), &NotImplementedOperation,
                                       &NotImplementedOperation);
}

}  // namespace remoteitf
