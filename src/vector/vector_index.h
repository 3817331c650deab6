// VectorIndex: the HNSW index of node embeddings (cosine over 32-bit floats),
// keyed by NodeIndex, plus the NodeType of every indexed key for filtered search.
//
// Promises: every key that has a vector has a `node_types` entry; a key holds at
// most one vector; a full index grows its reservation instead of refusing an
// insertion; vectors of the wrong length are refused before anything changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/node_data.h"

namespace ostrel {

struct VectorHit {
  NodeIndex node = 0;
  float score = 0.0f;
};

class VectorIndex {
 public:
  VectorIndex(std::uint64_t dims, std::uint64_t capacity);
  ~VectorIndex();
  VectorIndex(VectorIndex&&) noexcept;
  VectorIndex& operator=(VectorIndex&&) noexcept;
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  std::uint64_t dims() const { return dims_; }

  // Enters or replaces the vector of `key`. `vector` must hold exactly dims()
  // components.
  void insert(NodeIndex key, const std::vector<float>& vector, std::uint8_t type);
  // Removes the vector of `key`, if any.
  void remove(NodeIndex key);
  // Nearest keys to `query`, best first, optionally only keys of one type.
  std::vector<VectorHit> search(const std::vector<float>& query, std::uint64_t k,
                                std::optional<std::uint8_t> type_filter) const;

  void save(const std::string& path) const;
  void load(const std::string& path);
  // As load, from the file's bytes already read.
  void load_bytes(const std::vector<char>& bytes);

  // Moves every key to remap[key]; keys that map to INVALID_NODE (or fall
  // outside remap) lose their vector. remap must be increasing on kept keys.
  void remap_keys(const std::vector<NodeIndex>& remap);

  // Drops every vector whose key has no node_types entry (used after a load,
  // once node_types is refilled, so the two agree again).
  void drop_untyped_keys();

  std::size_t size() const;      // live vectors
  std::size_t capacity() const;  // reserved slots
  bool contains(NodeIndex key) const;
  std::vector<NodeIndex> keys() const;
  // Copy of the stored vector of key (empty when the key has none).
  std::vector<float> vector_of(NodeIndex key) const;

  std::unordered_map<NodeIndex, std::uint8_t> node_types;

 private:
  struct Impl;
  std::uint64_t dims_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
