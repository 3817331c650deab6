// HashSlots: an open-addressing table of (32 hash bits, entry number) pairs
// that keeps no keys, for lookups into a table the caller owns.
//
// Eight bytes a slot, probed linearly, entries and tombstones under half the
// slots. A lookup compares keys only where the hash bits agree, through the
// caller's `matches(entry)`, which reads the key from the caller's table. So
// the table costs a small fraction of a map keyed by copies of the keys (a
// heap node, the copy and a bucket each), and never allocates per entry.
// Entries are added with their hash at hand and removed by hash and number,
// so the caller's records may be moved or rewritten (with the same key) at
// any time. The node id table and the edge key table are built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel {

class HashSlots {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The 32 bits of a 64-bit hash that the slots keep.
  static std::uint32_t fold(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }
  // The slot hash of a string key.
  static std::uint32_t hash_of(std::string_view key);

  // The entry with these hash bits for which matches(entry) holds, or kNone.
  template <typename Matches>
  std::uint32_t find(std::uint32_t hash, Matches matches) const {
    if (size_ == 0) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.entry == kNone) {
        if (slot.hash != kTombstone) return kNone;
        continue;
      }
      if (slot.hash == hash && matches(slot.entry)) return slot.entry;
    }
  }
  // Makes room for one more entry, so that the next `insert` cannot throw.
  void prepare_insert();
  // Adds `entry` (not kNone) under `hash`; its key must not be present.
  void insert(std::uint32_t hash, std::uint32_t entry);
  // Removes `entry`, which was inserted under `hash`.
  void erase(std::uint32_t hash, std::uint32_t entry);
  // Renumbers `entry`, inserted under `hash`, to `to` (in place: cannot throw).
  void move(std::uint32_t hash, std::uint32_t entry, std::uint32_t to);
  // Moves every entry e to remap[e] (no entry may map to kNone).
  void renumber(const std::vector<std::uint32_t>& remap);
  // Room for `count` entries without growing.
  void reserve(std::size_t count);
  void clear();
  std::size_t size() const { return size_; }

  // Calls visit(entry) for every entry.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const Slot& slot : slots_)
      if (slot.entry != kNone) visit(slot.entry);
  }

 private:
  // A slot without an entry is empty (hash 0) or a tombstone (hash 1), which
  // lookups probe past.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = kNone;
  };
  static constexpr std::uint32_t kTombstone = 1;

  void rehash(std::size_t capacity);

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
  std::size_t tombstones_ = 0;
};

}  // namespace ostrel
