// A structural check of a serialised USearch dense index (the 2.x layout that
// VectorIndex::save writes), run before the library loads it.
//
// The library trusts the file: a neighbour or entry slot out of range, a
// neighbour named at a level above its own, a node whose level disagrees with
// the level table, a vector size that differs from the metric's, or counts far
// beyond the file would be loaded as they are and crash a later search or
// insertion (or ask for gigabytes at load). Returns the reason for refusing
// (the library's own message where it has one for the condition), or "" when
// the file is sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

std::string index_file_damage(std::string_view bytes);

// The dimension recorded in the file's header, when the file is long enough
// to hold one (whether the rest is sound is index_file_damage's question).
std::optional<std::uint64_t> index_file_dimensions(std::string_view bytes);

// Where the parts of a file that index_file_damage accepted lie.
struct IndexFileView {
  std::size_t rows = 0;       // offset of the first stored vector
  std::size_t row_bytes = 0;  // bytes of one stored vector
  std::size_t slots = 0;      // stored vectors (one per slot of the graph)
  std::size_t graph = 0;      // offset of the graph, after the head
  std::uint64_t dims = 0;
};
IndexFileView index_file_view(std::string_view bytes);

// For a file that index_file_damage accepted: calls visit(key, vector) for
// every slot that holds a key, in slot order, `vector` pointing at the slot's
// row of the file (dimensions x 32-bit floats, not necessarily aligned).
// Stops early, returning false, when visit returns false.
bool for_each_stored_vector(std::string_view bytes,
                            const std::function<bool(std::uint64_t, const char*)>& visit);

}  // namespace ostrel
