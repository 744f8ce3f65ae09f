#pragma once
// The bus service's registrations of one kind (all messages, or one bus address).

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {

// Callbacks in uuid order (a random order, so that no client comes to rely on
// being called before another), walked once per received frame.
//
// Every frame passes two of these walks, so a walk costs what an array's does: the
// callbacks are heap objects whose address never changes, the walk holds a plain
// pointer, and a callback that removes itself (or another) while the walk runs is
// only unlinked then: the object is kept until the outermost walk ends. A map by
// uuid, walked by key, cost about 120 instructions per walk in 16-byte key
// comparisons and a reference count per callback.
//
// A callback registered during a walk of the same table is called by that walk when
// its uuid comes after the running one's; one removed before its turn is not.
//
// Threads: none of its own; the bus service guards each table with its registry
// lock, which is recursive so that callbacks may add and remove on the walking
// thread.
class CallbackTable {
 public:
  using Callback = IQuendoFieldBus::Callback;

  void Add(const boost::uuids::uuid& id, Callback callback);
  // False when id is not registered here.
  bool Remove(const boost::uuids::uuid& id);
  std::size_t Size() const { return entries_.size(); }

  // Calls every callback with message; before_each(id) runs before each call (the
  // bus's debug line). A callback's exception ends the walk and passes on.
  template <typename BeforeEach>
  void Walk(const QuendoFieldBusMessage& message, BeforeEach&& before_each) {
    const WalkScope scope(*this);
    std::size_t index = 0;
    while (index < entries_.size()) {
      const Entry& entry = entries_[index];
      const std::uint64_t serial = entry.serial;
      const boost::uuids::uuid id = entry.id;
      const Callback* const callback = entry.callback.get();
      before_each(id);
      (*callback)(message);
      index = Next(index, serial, id);
    }
  }

 private:
  struct Entry {
    std::uint64_t serial;  // which registration: unique, so that a walk knows its place
    boost::uuids::uuid id;  // ascending along entries_
    std::unique_ptr<const Callback> callback;
  };

  // Counts nested walks; the last one to end frees what was removed meanwhile.
  class WalkScope {
   public:
    explicit WalkScope(CallbackTable& table) : table_(table) { ++table_.walks_; }
    ~WalkScope() {
      if (--table_.walks_ == 0 && !table_.removed_.empty()) {
        table_.FreeRemoved();
      }
    }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;

   private:
    CallbackTable& table_;
  };

  // The index of the first entry after the one of (serial, id), which was at index
  // before its callback ran (entries may have come and gone since).
  std::size_t Next(std::size_t index, std::uint64_t serial, const boost::uuids::uuid& id) const {
    if (index < entries_.size() && entries_[index].serial == serial) {
      return index + 1;  // still in its place: the usual case, without a key comparison
    }
    return UpperBound(id);
  }
  std::size_t UpperBound(const boost::uuids::uuid& id) const;
  void FreeRemoved();

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<const Callback>> removed_;  // during walks; freed after
  std::uint64_t next_serial_ = 0;
  unsigned walks_ = 0;
};

}  // namespace domain
