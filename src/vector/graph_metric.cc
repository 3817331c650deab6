#include <algorithm>
#include <cstring>

#include "vector/hnsw_graph.h"
#include "vector/index_file_layout.h"

namespace ostrel {

NodeLinks links_of(const HnswGraph& graph, std::uint32_t slot, std::size_t level) {
  const char* node = graph.at(slot).key.ptr();
  std::int16_t levels = 0;
  std::memcpy(&levels, node + index_file::node::kLevel, sizeof levels);
  if (levels < 0 || level > static_cast<std::size_t>(levels)) return {};
  const std::size_t base = index_file::level_bytes(graph.config().connectivity_base);
  const std::size_t upper = index_file::level_bytes(graph.connectivity());
  return {node + index_file::node::kHeader + (level == 0 ? 0 : base + (level - 1) * upper)};
}

std::uint32_t links_count(NodeLinks links) {
  std::uint32_t count = 0;
  if (links.count != nullptr) std::memcpy(&count, links.count, sizeof count);
  return count;
}

std::uint32_t link_at(NodeLinks links, std::size_t i) {
  std::uint32_t slot = 0;
  std::memcpy(&slot, links.count + 4 + 4 * i, sizeof slot);
  return slot;
}

namespace {

// The library's candidate lists insert an entry before those of an equal
// distance (lower_bound); `limit` entries at most, the worst dropped.
template <typename Scored>
void insert_ordered(Scored* list, std::size_t& size, std::size_t limit, Scored entry) {
  std::size_t at = 0, end = size;
  while (at < end) {  // the first entry not below `entry`
    const std::size_t mid = at + (end - at) / 2;
    if (list[mid].distance < entry.distance)
      at = mid + 1;
    else
      end = mid;
  }
  if (at >= limit) return;
  const std::size_t kept = std::min(size, limit - 1);
  std::memmove(list + at + 1, list + at, (kept - at) * sizeof(Scored));
  list[at] = entry;
  size = kept + 1;
}

}  // namespace

GraphMetric::GraphMetric(const HnswGraph& graph, const SlotRows& slots, const float* query,
                         bool batched, slot_t self) noexcept
    : graph_(&graph),
      slots_(slots),
      query_(query),
      query2_(batched ? cosine::norm2(query, slots.dims) : 0.0f),
      batched_(batched),
      self_(self) {
  // The list a walk of an insertion keeps: the expansion, or one more than
  // the largest neighbour list, whichever is more.
  const std::size_t widest =
      std::max(graph.config().connectivity_base, graph.config().connectivity) + 1;
  best_limit_ = std::min(std::max(widest, index_config::kExpansionAdd), kBest);
}

void GraphMetric::begin_walk() noexcept {
  best_size_ = 0;
  in_reverse_ = false;
  reverse_node_ = kNone;
  reverse_candidate_ = kNone;
}

void GraphMetric::measure_batch(std::size_t count) noexcept {
  batch_size_ = 0;
  cursor_ = 0;
  if (count == 0) return;
  const float* rows[kBatch];
  float norms[kBatch];
  for (std::size_t i = 0; i < count; ++i) {
    rows[i] = slots_.rows[batch_slots_[i]];
    norms[i] = slots_.norms[batch_slots_[i]];
  }
  // The rows themselves are not asked for ahead: the kernel reads all of
  // them side by side, a few components at a time, which keeps as many lines
  // in flight as the processor tracks; a prefetch of every line of every row
  // only stalls on the full miss queue (search on 50 000 x 384: 7-9 % slower
  // with it). Their base-level links are: the walk goes on from the best of
  // them, and reading the links of the node it expands was its most frequent
  // miss.
  const std::size_t link_bytes =
      index_file::node::kHeader + index_file::level_bytes(graph_->config().connectivity_base);
  for (std::size_t i = 0; i < count; ++i) {
    const char* node = graph_->at(batch_slots_[i]).key.ptr();
    for (std::size_t at = 0; at < link_bytes; at += 64) __builtin_prefetch(node + at);
  }
  cosine::batch(query_, query2_, rows, norms, count, slots_.dims, batch_distances_);
  batch_size_ = count;
}

float GraphMetric::to_query(slot_t slot) noexcept {
  float distance;
  bool found = false;
  if (cursor_ < batch_size_ && batch_slots_[cursor_] == slot) {
    distance = batch_distances_[cursor_++];
    found = true;
  }
  for (std::size_t i = 0; !found && i < batch_size_; ++i)
    if (batch_slots_[i] == slot) {
      distance = batch_distances_[i];
      found = true;
    }
  if (!batched_) {
    return cosine::plain(query_, slots_.rows[slot], slots_.dims);
  }
  if (!found) {
    // After a walk, the library measures the query against nodes among the
    // best it found (a reverse link's node).
    for (std::size_t i = 0; i < best_size_; ++i)
      if (best_[i].slot == slot) {
        // That node's neighbours are measured against it next, under its
        // lock, if its list is full.
        reverse_candidate_ = slot;
        last_distance_ = best_[i].distance;
        return last_distance_;
      }
    distance = cosine::pair(query_, query2_, slots_.rows[slot], slots_.norms[slot], slots_.dims);
  }
  // The walk's list of the best (kept for an edit, which selects neighbours
  // from it): every node measured but the edited one, if the list is not
  // full or the node beats its worst.
  if (self_ != kNone && slot != self_ && !in_reverse_ &&
      (best_size_ < best_limit_ || distance < best_[best_size_ - 1].distance))
    insert_ordered(best_, best_size_, best_limit_, Scored{distance, slot});
  reverse_candidate_ = kNone;
  return distance;
}

bool GraphMetric::cached(slot_t a, slot_t b, float& distance) const noexcept {
  if (a > b) std::swap(a, b);
  const std::size_t place = place_of(a, b);
  if (!(pairs_filled_[place / 64] >> (place % 64) & 1)) return false;
  const Pair& p = pairs_[place];
  if (p.a != a || p.b != b) return false;
  distance = p.distance;
  return true;
}

void GraphMetric::remember(slot_t a, slot_t b, float distance) noexcept {
  if (a > b) std::swap(a, b);
  const std::size_t place = place_of(a, b);
  pairs_[place] = Pair{a, b, distance};
  pairs_filled_[place / 64] |= std::uint64_t{1} << (place % 64);
}

void GraphMetric::measure_against(slot_t a, const slot_t* others, std::size_t count) noexcept {
  const float* rows[kBatch];
  float norms[kBatch];
  float distances[kBatch];
  count = std::min(count, kBatch);
  for (std::size_t i = 0; i < count; ++i) {
    rows[i] = slots_.rows[others[i]];
    norms[i] = slots_.norms[others[i]];
  }
  // The distance is symmetric bit for bit: the same products in the same
  // order, and the product of the two square roots either way round.
  cosine::batch(slots_.rows[a], slots_.norms[a], rows, norms, count, slots_.dims, distances);
  for (std::size_t i = 0; i < count; ++i) remember(a, others[i], distances[i]);
}

bool GraphMetric::read_reverse_list(slot_t node, slot_t first) noexcept {
  // The level whose list starts with `first`.
  NodeLinks links;
  for (std::size_t level = 0;; ++level) {
    links = links_of(*graph_, node, level);
    if (links.count == nullptr) return false;
    if (links_count(links) != 0 && link_at(links, 0) == first) break;
  }
  const std::size_t count = std::min<std::size_t>(links_count(links), kBatch);
  slot_t neighbours[kBatch];
  for (std::size_t i = 0; i < count; ++i) neighbours[i] = link_at(links, i);
  measure_against(node, neighbours, count);
  // The candidates of the selection that follows: the new node, then the
  // neighbours, by their distance to the node.
  reverse_size_ = 0;
  if (self_ != kNone)
    insert_ordered(reverse_, reverse_size_, kBatch + 1, Scored{last_distance_, self_});
  for (std::size_t i = 0; i < count; ++i) {
    float distance = 0.0f;
    cached(node, neighbours[i], distance);
    insert_ordered(reverse_, reverse_size_, kBatch + 1, Scored{distance, neighbours[i]});
  }
  reverse_node_ = node;
  in_reverse_ = true;
  return true;
}

float GraphMetric::between(slot_t a, slot_t b) noexcept {
  if (!batched_) return cosine::plain(slots_.rows[a], slots_.rows[b], slots_.dims);
  float distance;
  if (cached(a, b, distance)) return distance;
  const bool reverse = a == reverse_candidate_;
  reverse_candidate_ = kNone;
  if (reverse && a != self_ && read_reverse_list(a, b)) {
    if (cached(a, b, distance)) return distance;
  } else {
    // Neighbour selection: the candidates from `a` on, measured against `b`.
    const Scored* order = in_reverse_ ? reverse_ : best_;
    const std::size_t size = in_reverse_ ? reverse_size_ : best_size_;
    std::size_t at = 0;
    while (at < size && order[at].slot != a) ++at;
    if (at < size) {
      slot_t column[kColumn];
      std::size_t count = 0;
      for (; at < size && count < kColumn; ++at)
        if (order[at].slot != b) column[count++] = order[at].slot;
      measure_against(b, column, count);
      if (cached(a, b, distance)) return distance;
    }
  }
  distance =
      cosine::pair(slots_.rows[a], slots_.norms[a], slots_.rows[b], slots_.norms[b], slots_.dims);
  remember(a, b, distance);
  return distance;
}

}  // namespace ostrel
