/*
 * Walks an HNSW graph towards a query by reading the graph's stored links and measuring the rows
 * they lead to. The descent starts at the entry slot and settles greedily on a start node for the
 * base-level walk, which is the header's run(). That walk calls back here to measure batches, to
 * pick extra rows for a part-filled batch and to store their distances. Its marks and stored
 * distances live in the shared scratch, which must be emptied before another search uses it.
 */
#include "vector/graph_search.h"

#include <cstring>

#include "vector/index_file_layout.h"

namespace ostrel {

GraphSearch::GraphSearch(const HnswGraph& graph, const SlotRows& slots, const float* query,
                         bool batched, SearchScratch& scratch) noexcept
    : graph_(graph),
      slots_(slots),
      query_(query),
      query2_(batched ? cosine::norm2(query, slots.dims) : 0.0f),
      batched_(batched),
      scratch_(scratch) {}

GraphSearch::slot_t GraphSearch::entry() const {
  // The stream opens with the graph's header (index_file_layout.h); the
  // write stops right after it.
  char head[index_file::graph::kSize] = {};
  auto stopped = graph_.save_to_stream([&head](const void* data, std::size_t length) {
    std::memcpy(head, data, std::min(length, sizeof head));
    return false;
  });
  // Stopping the write comes back as an error, expected here; releasing it keeps the result's
  // destructor from raising it.
  stopped.error.release();
  std::uint64_t slot = 0;
  std::memcpy(&slot, head + index_file::graph::kEntrySlot, sizeof slot);
  return static_cast<slot_t>(slot);
}

void GraphSearch::measure(const slot_t* slots, std::size_t count, float* distances) const noexcept {
  if (count == 0) return;
  // The rows are not asked for ahead of the kernel: it reads them side by
  // side and asks for each row's next line itself (cosine.cc).
  if (!batched_) {
    for (std::size_t i = 0; i < count; ++i)
      distances[i] = cosine::plain(query_, slots_.rows[slots[i]], slots_.dims);
    return;
  }
  const float* rows[kBatch];
  float norms[kBatch];
  for (std::size_t i = 0; i < count; ++i) {
    rows[i] = slots_.rows[slots[i]];
    norms[i] = slots_.norms[slots[i]];
  }
  cosine::batch(query_, query2_, rows, norms, count, slots_.dims, distances);
}

GraphSearch::Start GraphSearch::start() const noexcept {
  Start found;
  found.slot = descend(entry(), found.distance, &found.region);
  return found;
}

GraphSearch::slot_t GraphSearch::descend(slot_t closest, float& closest_distance,
                                         slot_t* region) const noexcept {
  // The library's search_for_one_: from the entry, at each level above the
  // base, moves to the nearest neighbour of the closest node while one is
  // nearer; every neighbour is measured, visited or not.
  measure(&closest, 1, &closest_distance);
  if (region != nullptr) *region = closest;
  slot_t neighbours[kBatch];
  float distances[kBatch];
  for (std::size_t level = graph_.max_level(); level > 0; --level) {
    bool changed;
    do {
      changed = false;
      // The list is fixed for the whole pass: `closest` may change below, but its own links are
      // read only on the next pass.
      const NodeLinks links = links_of(graph_, closest, level);
      const std::uint32_t count = links_count(links);
      for (std::uint32_t from = 0; from < count;) {
        std::size_t batch = 0;
        for (; from < count && batch < kBatch; ++from) neighbours[batch++] = link_at(links, from);
        measure(neighbours, batch, distances);
        // Strictly nearer: a tie does not move the walk, so it cannot circle between equal nodes.
        for (std::size_t i = 0; i < batch; ++i)
          if (distances[i] < closest_distance) {
            closest_distance = distances[i];
            closest = neighbours[i];
            changed = true;
          }
      }
    } while (changed);
    // With a top level of 3 this is set after levels 3 and 2, leaving the node from which level 1
    // begins.
    if (region != nullptr && level >= 2) *region = closest;
  }
  return closest;
}

void GraphSearch::forget_visits() noexcept {
  // Zeroing a whole word is enough, as each bit set in it has its slot in `touched`: slot 130
  // clears word 2.
  for (const slot_t slot : scratch_.touched) scratch_.visited[slot >> 6] = 0;
  scratch_.touched.clear();
  for (const std::uint32_t place : scratch_.ahead_taken) scratch_.ahead_slots[place] = ~slot_t{0};
  scratch_.ahead_taken.clear();
}

void GraphSearch::keep_ahead(slot_t slot, float distance) noexcept {
  std::size_t place = slot & (kAheadPlaces - 1);
  // Slots 5 and 2053 both start at place 5, so the later one takes 6. A free place always ends the
  // probe: run() stops guessing at 1024 taken, and one guess adds at most 15.
  while (scratch_.ahead_slots[place] != ~slot_t{0}) {
    if (scratch_.ahead_slots[place] == slot) return;
    place = (place + 1) & (kAheadPlaces - 1);
  }
  scratch_.ahead_slots[place] = slot;
  scratch_.ahead_distances[place] = distance;
  scratch_.ahead_taken.push_back(static_cast<std::uint32_t>(place));  // reserved: no growth
}

std::size_t GraphSearch::guess(slot_t node, slot_t* slots, std::size_t count,
                               std::size_t room) const noexcept {
  const NodeLinks links = links_of(graph_, node, 0);
  const std::size_t first = count;
  float known;
  for (std::uint32_t i = 0, n = links_count(links); i < n && count < room; ++i) {
    const slot_t slot = link_at(links, i);
    if (visited(slot) || ahead(slot, known)) continue;
    bool listed = false;
    // Only this call's additions are compared; run() has already marked the earlier entries
    // visited, so the test above drops them.
    for (std::size_t j = first; j < count && !listed; ++j) listed = slots[j] == slot;
    if (!listed) slots[count++] = slot;
  }
  return count;
}

}  // namespace ostrel
