#include "domain/fieldbus/CallbackTable.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace domain {

void CallbackTable::Add(const boost::uuids::uuid& id, Callback callback) {
  // Registrations are rare (a device found, an exchange begun); frames are not.
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(UpperBound(id)),
                  Entry{next_serial_++, id, std::make_unique<const Callback>(std::move(callback))});
}

bool CallbackTable::Remove(const boost::uuids::uuid& id) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) {
    return false;
  }
  if (walks_ > 0) {
    // It may be the callback running now.
    removed_.push_back(std::move(it->callback));
  }
  entries_.erase(it);
  return true;
}

void CallbackTable::FreeRemoved() { removed_.clear(); }

std::size_t CallbackTable::UpperBound(const boost::uuids::uuid& id) const {
  return static_cast<std::size_t>(
      std::upper_bound(entries_.begin(), entries_.end(), id,
                       [](const boost::uuids::uuid& value, const Entry& e) { return value < e.id; }) -
      entries_.begin());
}

}  // namespace domain
