#include "graph/id_index.h"

#include <functional>

namespace ostrel {

namespace {

// Entries and tombstones stay under half the slots, so that probes stay short.
std::size_t capacity_for(std::size_t entries) {
  std::size_t capacity = 16;
  while (capacity < 2 * entries + 2) capacity *= 2;
  return capacity;
}

}  // namespace

std::uint32_t IdIndex::hash_of(std::string_view id) {
  const std::uint64_t hash = std::hash<std::string_view>{}(id);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

NodeIndex IdIndex::find(std::string_view id, const std::vector<NodeData>& nodes) const {
  if (size_ == 0) return INVALID_NODE;
  const std::uint32_t hash = hash_of(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.node == INVALID_NODE) {
      if (slot.hash != kTombstone) return INVALID_NODE;
      continue;
    }
    if (slot.hash == hash && nodes[slot.node].id == id) return slot.node;
  }
}

void IdIndex::prepare_insert() {
  if (2 * (size_ + tombstones_ + 1) + 2 > slots_.size()) rehash(capacity_for(size_ + 1));
}

void IdIndex::insert(std::string_view id, NodeIndex v) {
  prepare_insert();
  const std::uint32_t hash = hash_of(id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].node != INVALID_NODE) at = (at + 1) & mask;
  if (slots_[at].hash == kTombstone) --tombstones_;
  slots_[at] = {hash, v};
  ++size_;
}

void IdIndex::erase(std::string_view id, NodeIndex v) {
  if (size_ == 0) return;
  const std::uint32_t hash = hash_of(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.node == v) {
      slot = {kTombstone, INVALID_NODE};
      --size_;
      ++tombstones_;
      return;
    }
    if (slot.node == INVALID_NODE && slot.hash != kTombstone) return;
  }
}

void IdIndex::renumber(const std::vector<NodeIndex>& remap) {
  for (Slot& slot : slots_)
    if (slot.node != INVALID_NODE) slot.node = remap[slot.node];
}

void IdIndex::reserve(std::size_t count) {
  if (count < size_) count = size_;
  if (2 * (count + tombstones_) + 2 > slots_.size()) rehash(capacity_for(count));
}

void IdIndex::rehash(std::size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.node == INVALID_NODE) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].node != INVALID_NODE) at = (at + 1) & mask;
    slots_[at] = slot;
  }
  tombstones_ = 0;
}

}  // namespace ostrel
