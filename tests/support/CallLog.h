#pragma once
// One kind of call a test double records: the argument of every call, in order, and
// the reaction the test set for the calls to come (a hook, a responder). Record hands
// the reaction back for the double to run outside the lock, since a reaction may call
// the double again.
//
// Threads: any thread; every call takes the lock once.

#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

template <typename Call, typename Reaction>
class CallLog {
 public:
  // Appends call; returns the reaction set now (empty when none).
  Reaction Record(const Call& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return reaction_;
  }
  void SetReaction(Reaction reaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    reaction_ = std::move(reaction);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;  // mutex_
  Reaction reaction_;        // mutex_
};

}  // namespace testsupport
