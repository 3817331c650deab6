/*
 * Probing starts at the hash masked to the table size and stops at an empty slot, so growth keeps
 * over half the slots empty. Removal leaves tombstones, which inserts reuse and a rehash drops.
 * Stored hashes let the table grow without reading keys.
 */
#include "graph/hash_slots.h"

#include <functional>

namespace ostrel {

namespace {

std::size_t capacity_for(std::size_t entries) {
  // 7 entries need 16 slots and fit; 8 need 18 and get 32.
  std::size_t capacity = 16;
  while (capacity < 2 * entries + 2) capacity *= 2;
  return capacity;
}

}  // namespace

std::uint32_t HashSlots::hash_of(std::string_view key) {
  return fold(std::hash<std::string_view>{}(key));
}

void HashSlots::prepare_insert() {
  // Tombstones count towards the load but not the new capacity, so a rehash may keep the size or
  // even shrink it.
  if (2 * (size_ + tombstones_ + 1) + 2 > slots_.size()) rehash(capacity_for(size_ + 1));
}

void HashSlots::insert(std::uint32_t hash, std::uint32_t entry) {
  prepare_insert();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].entry != kNone) at = (at + 1) & mask;
  if (slots_[at].hash == kTombstone) --tombstones_;
  slots_[at] = {hash, entry};
  ++size_;
}

void HashSlots::erase(std::uint32_t hash, std::uint32_t entry) {
  // With no slots allocated, the mask below would wrap around.
  if (size_ == 0) return;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.entry == entry) {
      // An empty slot here would cut off entries that had probed past it.
      slot = {kTombstone, kNone};
      --size_;
      ++tombstones_;
      return;
    }
    if (slot.entry == kNone && slot.hash != kTombstone) return;
  }
}

void HashSlots::move(std::uint32_t hash, std::uint32_t entry, std::uint32_t to) {
  if (size_ == 0) return;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.entry == entry) {
      slot.entry = to;
      return;
    }
    if (slot.entry == kNone && slot.hash != kTombstone) return;
  }
}

void HashSlots::renumber(const std::vector<std::uint32_t>& remap) {
  // Positions depend on the hash alone, so no slot has to move.
  for (Slot& slot : slots_)
    if (slot.entry != kNone) slot.entry = remap[slot.entry];
}

void HashSlots::reserve(std::size_t count) {
  if (count < size_) count = size_;
  if (2 * (count + tombstones_) + 2 > slots_.size()) rehash(capacity_for(count));
}

void HashSlots::clear() {
  std::vector<Slot>().swap(slots_);
  size_ = 0;
  tombstones_ = 0;
}

void HashSlots::rehash(std::size_t capacity) {
  // Allocating before the swap leaves the table unchanged if it throws.
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == kNone) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].entry != kNone) at = (at + 1) & mask;
    slots_[at] = slot;
  }
  tombstones_ = 0;
}

}  // namespace ostrel
