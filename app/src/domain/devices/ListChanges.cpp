/*
 * Keeps the change counts as process-wide atomics, so counting and reading take no lock.
 */
#include "domain/devices/ListChanges.h"

#include <atomic>

namespace domain {

namespace {

// Indexed by Kind, so another enumerator needs a larger array.
std::atomic<uint64_t> counts[2];

}  // namespace

void ListChanges::Count(Kind kind) noexcept { counts[kind].fetch_add(1, std::memory_order_release); }

uint64_t ListChanges::Now(Kind kind) noexcept { return counts[kind].load(std::memory_order_acquire); }

}  // namespace domain
