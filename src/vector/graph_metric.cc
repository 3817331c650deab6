#include <algorithm>
#include <cstring>

#include "vector/cosine_bounds.h"
#include "vector/hnsw_graph.h"
#include "vector/index_file_layout.h"

namespace ostrel {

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
      self_(self) {}

void GraphMetric::begin_walk() noexcept {
  best_size_ = 0;
  overflow_ = false;
  in_reverse_ = false;
  reverse_node_ = kNone;
  reverse_candidate_ = kNone;
  // An edit's walk is followed by the selection of the new node's
  // neighbours from its list of the best.
  begin_selection(best_, &best_size_);
}

void GraphMetric::begin_selection(const Scored* order, const std::size_t* size) noexcept {
  selection_order_ = order;
  selection_size_ = size;
  candidate_ = 1;  // the best candidate is kept without a comparison
  next_kept_ = 0;
  kept_count_ = 1;
  kept_[0] = 0;
  column_from_ = column_to_ = 0;
}

void GraphMetric::selection_bounds(float& lo, float& hi) noexcept {
  // Every candidate is compared with the best kept neighbour first, where
  // most are dropped: the candidates from this one on are bounded against it
  // together (their rows read side by side). A candidate that passes is
  // bounded against each kept neighbour that follows on its own: it is
  // dropped after a few, too soon to bound them together.
  const Scored* order = selection_order_;
  const slot_t candidate = order[candidate_].slot;
  if (next_kept_ > 0) {
    const slot_t kept = order[kept_[next_kept_]].slot;
    cosine::bounds(slots_.rows[candidate], slots_.norms[candidate], &slots_.rows[kept],
                   &slots_.norms[kept], 1, slots_.dims, &lo, &hi);
    return;
  }
  if (candidate_ < column_from_ || candidate_ >= column_to_) {
    column_from_ = candidate_;
    column_to_ = std::min(*selection_size_, candidate_ + kAhead);
    const float* rows[kAhead];
    float norms[kAhead];
    for (std::size_t i = column_from_; i < column_to_; ++i) {
      rows[i - column_from_] = slots_.rows[order[i].slot];
      norms[i - column_from_] = slots_.norms[order[i].slot];
    }
    const slot_t best = order[kept_[0]].slot;
    cosine::bounds(slots_.rows[best], slots_.norms[best], rows, norms, column_to_ - column_from_,
                   slots_.dims, column_lo_, column_hi_);
  }
  lo = column_lo_[candidate_ - column_from_];
  hi = column_hi_[candidate_ - column_from_];
}

bool GraphMetric::selection_expects(slot_t a, slot_t b) const noexcept {
  return selection_order_ != nullptr && candidate_ < *selection_size_ &&
         selection_order_[candidate_].slot == a && selection_order_[kept_[next_kept_]].slot == b;
}

void GraphMetric::selection_answered(float distance) noexcept {
  // The library's rule: a candidate closer to a kept neighbour than to the
  // node is dropped; one that is not closer to any is kept.
  if (distance < selection_order_[candidate_].distance) {
    ++candidate_;
    next_kept_ = 0;
  } else if (++next_kept_ == kept_count_) {
    kept_[kept_count_++] = static_cast<std::uint16_t>(candidate_++);
    next_kept_ = 0;
  }
}

void GraphMetric::mark_repeats() noexcept {
  repeats_marked_ = true;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < batch_size_; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << ((batch_slots_[i] * 0x9E3779B1u) >> 26);
    bool repeat = false;
    if (seen & bit)
      for (std::size_t j = 0; j < i && !repeat; ++j) repeat = batch_slots_[j] == batch_slots_[i];
    batch_repeats_[i] = repeat;
    seen |= bit;
  }
}

void GraphMetric::skip_repeats() noexcept {
  if (cursor_ < batch_size_ && !repeats_marked_) mark_repeats();
  while (cursor_ < batch_size_ && batch_repeats_[cursor_]) ++cursor_;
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
  for (std::size_t i = 0; i < count; ++i) ask_base_links(*graph_, batch_slots_[i]);
  batch_size_ = count;
  repeats_marked_ = false;
  if (!dropping()) {
    cosine::batch(query_, query2_, rows, norms, count, slots_.dims, batch_distances_);
    return;
  }
  // The walk keeps only nodes closer than the worst of its full list and
  // forgets the distance of every other one after that one comparison. A row
  // whose bound is not below that worst is such a node whatever its exact
  // distance (the worst only comes down as the walk goes on): it is answered
  // with the bound, and only the others are measured.
  const float worst = best_[best_size_ - 1].distance;
  float lo[kBatch];
  cosine::bounds(query_, query2_, rows, norms, count, slots_.dims, lo, nullptr);
  std::size_t measured = 0;
  std::size_t at[kBatch];
  for (std::size_t i = 0; i < count; ++i) {
    if (lo[i] >= worst) {
      batch_distances_[i] = lo[i];
      continue;
    }
    rows[measured] = rows[i];
    norms[measured] = norms[i];
    at[measured++] = i;
  }
  if (measured == 0) return;
  float distances[kBatch];
  cosine::batch(query_, query2_, rows, norms, measured, slots_.dims, distances);
  for (std::size_t j = 0; j < measured; ++j) batch_distances_[at[j]] = distances[j];
}

bool GraphMetric::dropping() const noexcept {
  return bounded_ && self_ != kNone && !in_reverse_ && best_size_ == kBest;
}

float GraphMetric::to_query(slot_t slot) noexcept {
  if (!batched_) return cosine::plain(query_, slots_.rows[slot], slots_.dims);
  float distance;
  // A walk measures the nodes it handed to prefetch, in that order (a
  // repeated one again or not, as it skips visited nodes or not).
  if (cursor_ < batch_size_ && batch_slots_[cursor_] != slot) skip_repeats();
  if (cursor_ < batch_size_ && batch_slots_[cursor_] == slot) {
    distance = batch_distances_[cursor_++];
  } else if (overflow_) {
    // Past the part of a longer list that was batched.
    distance = cosine::pair(query_, query2_, slots_.rows[slot], slots_.norms[slot], slots_.dims);
  } else {
    // Not a walk's: something unforeseen if a batch is still being measured.
    if (cursor_ < batch_size_) bounded_ = false;
    // After a walk, the library measures the query against nodes among the
    // best it found: a node whose list is full, right before it measures
    // that node's neighbours against it (a reverse link).
    std::size_t at = 0;
    while (at < best_size_ && best_[at].slot != slot) ++at;
    distance = at < best_size_ ? best_[at].distance
                               : cosine::pair(query_, query2_, slots_.rows[slot],
                                              slots_.norms[slot], slots_.dims);
    reverse_candidate_ = slot;
    last_distance_ = distance;
    selection_order_ = nullptr;  // the new node's own selection is over
    return distance;
  }
  // The walk's list of the best (kept for an edit, which selects neighbours
  // from it): every node measured but the edited one, if the list is not
  // full or the node beats its worst.
  if (self_ != kNone && slot != self_ && !in_reverse_ &&
      (best_size_ < kBest || distance < best_[best_size_ - 1].distance))
    insert_ordered(best_, best_size_, kBest, Scored{distance, slot});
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

void GraphMetric::measure_against(slot_t a, const slot_t* others, std::size_t count,
                                  float* distances) noexcept {
  // Nothing to measure: returning here also shows the compiler that the
  // rows and norms handed on below are filled in before they are read.
  if (count == 0) return;
  const float* rows[kBatch];
  float norms[kBatch];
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

void GraphMetric::read_reverse_list(slot_t node, slot_t first) noexcept {
  reverse_node_ = node;
  in_reverse_ = true;
  reverse_size_ = 0;
  selection_order_ = nullptr;
  // The level whose list starts with `first`.
  NodeLinks links;
  for (std::size_t level = 0;; ++level) {
    links = links_of(*graph_, node, level);
    if (links.count == nullptr) return;
    if (links_count(links) != 0 && link_at(links, 0) == first) break;
  }
  const std::size_t count = std::min<std::size_t>(links_count(links), kBatch);
  slot_t neighbours[kBatch];
  float distances[kBatch];
  for (std::size_t i = 0; i < count; ++i) neighbours[i] = link_at(links, i);
  measure_against(node, neighbours, count, distances);
  // The candidates of the selection that follows (only when the whole list
  // was measured): the new node, then the neighbours, by their distance to
  // the node.
  if (count != links_count(links)) return;
  if (self_ != kNone)
    insert_ordered(reverse_, reverse_size_, kBatch + 1, Scored{last_distance_, self_});
  for (std::size_t i = 0; i < count; ++i)
    insert_ordered(reverse_, reverse_size_, kBatch + 1, Scored{distances[i], neighbours[i]});
  // Then the node's new list is selected from them.
  begin_selection(reverse_, &reverse_size_);
}

float GraphMetric::between(slot_t a, slot_t b) noexcept {
  if (!batched_) return cosine::plain(slots_.rows[a], slots_.rows[b], slots_.dims);
  const bool reverse = a == reverse_candidate_;
  reverse_candidate_ = kNone;
  // The first of a full list's distances to its node: the whole list is
  // measured (its distances are kept, to select the node's new list by).
  if (reverse && a != self_) read_reverse_list(a, b);
  // A comparison of neighbour selection: the candidate `a` is dropped when
  // it is closer to the kept neighbour `b` than to the node whose neighbours
  // are selected, and that distance is forgotten once compared.
  const bool selecting = selection_expects(a, b);
  float distance;
  if (!cached(a, b, distance)) {
    if (selecting && bounded_) {
      const float own = selection_order_[candidate_].distance;
      float lo, hi;
      selection_bounds(lo, hi);
      if (lo >= own || hi < own) {
        distance = lo >= own ? lo : hi;
        selection_answered(distance);
        return distance;
      }
    }
    distance =
        cosine::pair(slots_.rows[a], slots_.norms[a], slots_.rows[b], slots_.norms[b], slots_.dims);
    remember(a, b, distance);
  }
  if (selecting)
    selection_answered(distance);
  else if (a != reverse_node_)
    selection_order_ = nullptr;  // not the selection followed here
  return distance;
}

}  // namespace ostrel
