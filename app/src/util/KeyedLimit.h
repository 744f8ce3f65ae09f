#pragma once
// At most so many holders per key at once: the connections one client address holds
// on the web server, the API requests that wait for the field bus.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace util {

// Threads: any thread takes and gives back, several at once; mutex_ guards held_ and
// is held only for one look-up. A key that holds nothing has no entry, so the table
// stays as small as the number of keys holding something right now.
class KeyedLimit {
 public:
  // One slot held from construction until destruction; empty (false) when the key
  // already held its limit.
  class Slot {
   public:
    Slot() = default;
    Slot(KeyedLimit& limit, std::string key);
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    KeyedLimit* limit_ = nullptr;
    std::string key_;
  };

  // limit: slots per key; 0 is no limit (every take succeeds and is counted).
  explicit KeyedLimit(std::size_t limit) : limit_(limit) {}
  KeyedLimit(const KeyedLimit&) = delete;
  KeyedLimit& operator=(const KeyedLimit&) = delete;

  // False, and nothing counted, when key holds its limit already.
  bool TryTake(const std::string& key);
  // Gives one slot of key back; a key that holds none is left alone (a holder the
  // limit never saw take, e.g. one that came before the limit was set up).
  void Give(const std::string& key);
  std::size_t Held(const std::string& key) const;
  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> held_;
};

}  // namespace util
