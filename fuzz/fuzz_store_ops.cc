// Drives a short sequence of store operations chosen by the fuzzer's bytes
// (upserts, edges, deletions, searches, neighbours, registry rows,
// transactions, commit, rollback, close, initialize) against a small
// reference model, and after every step checks the store's invariants
// (fuzz::check_invariants) and that it agrees with the model: the same nodes,
// the same edges, the same registry, and errors exactly where the model
// expects them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"

using ostrel::NodeData;
using ostrel::Store;

namespace {

// Local to this target: its store, embeddings and queries use it, while the sample stores of the
// shared harness have their own dimension count.
constexpr std::uint64_t kDims = 3;
// With eight ids for up to 64 steps, operations soon meet on the same nodes, which is what reaches
// overwrites, repeated deletions and edges to absent ends.
const char* const kIds[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
const char* const kFiles[] = {"", "x.py", "y.py"};
// 1e30 squared exceeds the largest 32-bit float and so leads to a refused vector, while 1e-30
// squared becomes zero.
const double kValues[] = {0.0, 1.0, -1.0, 0.5, 1e-30, 1e30, -2.0, 3.0};

using EdgeKey = std::tuple<std::string, std::string, std::uint8_t>;
// Kept as the value beside EdgeKey, so upserting the same source, target and type again replaces
// the provenance instead of adding an edge.
struct Provenance {
  std::string file, sha;
  std::int64_t at;
  bool operator==(const Provenance& o) const {
    return file == o.file && sha == o.sha && at == o.at;
  }
};

struct State {
  std::map<std::string, NodeData> nodes;
  std::map<EdgeKey, Provenance> edges;
  // A vector and not a map, because compare() also checks the order of the rows.
  std::vector<std::tuple<std::string, std::string, std::int64_t>> files;
};

// `now` is what the store should show in memory and `saved` what a reload should bring back.
// Commit copies `now` to `saved`; rollback and initialize copy the other way.
struct Model {
  State now, saved;
  bool in_transaction = false;
  bool unsaved = false;

  // What the store's lazy rebuild does: drop nodes whose status is deleted,
  // with their edges.
  void rebuild() {
    // erase_node() returns the iterator after the erased node, so the loop advances by itself only
    // when it keeps one.
    for (auto it = now.nodes.begin(); it != now.nodes.end();) {
      if (it->second.status == ostrel::kStatusDeleted)
        it = erase_node(it->first);
      else
        ++it;
    }
  }
  // The id must be present, since end() may not be erased. Callers pass a reference to the node's
  // own map key, so the edges have to go first: once the node is erased, `id` refers to nothing.
  std::map<std::string, NodeData>::iterator erase_node(const std::string& id) {
    for (auto e = now.edges.begin(); e != now.edges.end();) {
      if (std::get<0>(e->first) == id || std::get<1>(e->first) == id)
        e = now.edges.erase(e);
      else
        ++e;
    }
    return now.nodes.erase(now.nodes.find(id));
  }
};

// `n` must be at least 1, or n - 1 wraps around. When the input has run out the provider returns
// the lower bound, so the first entry is picked.
std::string pick(FuzzedDataProvider& in, const char* const* pool, std::size_t n) {
  return pool[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)];
}

// True when the squares of the components, as 32-bit floats, sum past the
// largest one: the store refuses such a vector (every similarity would be NaN).
template <typename It>
bool squares_overflow(It first, It last) {
  // The sum must stay a float: 1e30 squared is 1e60, which a double would hold and a float turns
  // into infinity. A NaN component also makes the sum non-finite.
  float sum = 0.0f;
  for (It it = first; it != last; ++it) {
    const float x = static_cast<float>(*it);
    sum += x * x;
  }
  return !std::isfinite(sum);
}

// Mode 0 gives no embedding, which is valid; 1 to 3 give kDims values; 4 gives one value too many;
// 5 puts a NaN first. `bad` tells the caller to expect a refusal, which modes 1 to 3 also earn
// when the squares overflow, as with {1e30, 0, 0}.
std::vector<double> embedding(FuzzedDataProvider& in, bool& bad) {
  const int mode = in.ConsumeIntegralInRange(0, 5);
  std::vector<double> v;
  bad = false;
  if (mode == 0) return v;
  const std::size_t len = mode == 4 ? kDims + 1 : kDims;
  for (std::size_t k = 0; k < len; ++k) v.push_back(kValues[in.ConsumeIntegralInRange(0, 7)]);
  if (mode == 5) v[0] = NAN;
  bad = mode >= 4 || squares_overflow(v.begin(), v.end());
  return v;
}

std::vector<float> query(FuzzedDataProvider& in) {
  std::vector<float> q;
  for (std::size_t k = 0; k < kDims; ++k)
    q.push_back(static_cast<float>(kValues[in.ConsumeIntegralInRange(0, 7)]));
  return q;
}

// The sizes are compared before the components, so the loop can index both embeddings. Two NaNs
// count as equal here, although == says otherwise.
void same_node(const NodeData& a, const NodeData& b) {
  if (a.id != b.id || a.type != b.type || a.status != b.status || a.source_file != b.source_file ||
      a.text != b.text || a.embedding.size() != b.embedding.size())
    fuzz::fail("node differs from the model: " + a.id.str());
  for (std::size_t k = 0; k < a.embedding.size(); ++k)
    if (!(a.embedding[k] == b.embedding[k]) &&
        !(std::isnan(a.embedding[k]) && std::isnan(b.embedding[k])))
      fuzz::fail("embedding differs from the model: " + a.id.str());
}

// Runs after refused operations too, so an operation that throws must leave the store as the model
// has it. Absent ids are checked as well as present ones.
void compare(const Store& store, const Model& model) {
  fuzz::check_invariants(store, true);
  for (const char* id : kIds) {
    const auto got = store.get_node(id);
    const auto want = model.now.nodes.find(id);
    if (got.has_value() != (want != model.now.nodes.end()))
      fuzz::fail(std::string("presence of ") + id + " differs from the model");
    if (got) same_node(*got, want->second);
  }
  const ostrel::Graph& g = store.graph();
  std::map<EdgeKey, Provenance> edges;
  for (const ostrel::Edge& e : g.edges()) {
    // A removed edge keeps its slot with an invalid source, which must not be used as an index
    // into the nodes.
    if (e.source == ostrel::INVALID_NODE) continue;
    edges[{g.nodes()[e.source].id.str(), g.nodes()[e.target].id.str(), e.type}] = {
        e.source_file.str(), e.git_sha.str(), e.indexed_at};
  }
  if (edges != model.now.edges) fuzz::fail("edges differ from the model");
  if (store.list_indexed_files() != model.now.files) fuzz::fail("registry differs from the model");
  if (store.in_transaction() != model.in_transaction) fuzz::fail("transaction flag differs");
  if (store.has_unsaved_changes() != model.unsaved) fuzz::fail("unsaved flag differs");
}

// One step of a run: the input it reads, the store and the model it drives,
// and whether the store must refuse it.
struct Operation {
  FuzzedDataProvider& in;
  Store& store;
  Model& model;
  int step;
  // Has to be set before the store is called, because a refusal leaves the operation by exception.
  // That is why the operations update the model first and call the store last.
  bool expect_error = false;
};

void upsert_node(Operation& op) {
  NodeData n;
  n.id = pick(op.in, kIds, 8);
  n.type = op.in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
  // One roll in eight gives a status of 1 or 2; the other seven leave it at 0.
  n.status = op.in.ConsumeIntegralInRange(0, 7) == 0
                 ? op.in.ConsumeIntegralInRange<std::uint8_t>(1, 2)
                 : 0;
  n.source_file = pick(op.in, kFiles, 3);
  n.text = "t" + std::to_string(op.step);
  n.embedding = embedding(op.in, op.expect_error);
  // There is no rebuild() here: a node stored with the deleted status stays visible in the model
  // until an operation that rebuilds.
  if (!op.expect_error) {
    op.model.now.nodes[n.id.str()] = n;
    op.model.unsaved = true;
  }
  op.store.upsert_node(n);
}

void upsert_edge(Operation& op) {
  const std::string s = pick(op.in, kIds, 8), t = pick(op.in, kIds, 8);
  const auto type = op.in.ConsumeIntegral<std::int32_t>();
  const std::string file = pick(op.in, kFiles, 3);
  const auto at = op.in.ConsumeIntegral<std::int64_t>();
  // Comes before the ends are looked up, so an edge to a node with the deleted status must be
  // refused. The dropped nodes stay dropped even when the edge is refused.
  op.model.rebuild();
  op.expect_error = !op.model.now.nodes.count(s) || !op.model.now.nodes.count(t);
  if (!op.expect_error) {
    // Only the low byte of the type is kept: 257 is stored as 1 and -1 as 255.
    op.model.now.edges[{s, t, static_cast<std::uint8_t>(type & 0xFF)}] = {file, "sha", at};
    op.model.unsaved = true;
  }
  op.store.upsert_edge(s, t, type, file, "sha", at);
}

void delete_node(Operation& op) {
  const std::string id = pick(op.in, kIds, 8);
  // Deleting an unknown id is no error and does not mark the store as changed.
  if (op.model.now.nodes.count(id)) {
    op.model.erase_node(id);
    op.model.unsaved = true;
  }
  op.store.delete_node(id);
}

void delete_nodes_for_file(Operation& op) {
  const std::string file = pick(op.in, kFiles, 3);
  // An empty name deletes no nodes, but the edge loop below still removes the edges whose own file
  // is empty.
  if (!file.empty()) {
    for (auto it = op.model.now.nodes.begin(); it != op.model.now.nodes.end();)
      it = it->second.source_file == file ? op.model.erase_node(it->first) : std::next(it);
  }
  for (auto e = op.model.now.edges.begin(); e != op.model.now.edges.end();)
    e = e->second.file == file ? op.model.now.edges.erase(e) : std::next(e);
  // Set even when nothing matched, unlike in delete_node().
  op.model.unsaved = true;
  op.store.delete_nodes_for_file(file);
}

void vector_search(Operation& op) {
  const std::vector<float> q = query(op.in);
  // Covers zero and more than the eight nodes that can exist.
  const auto k = op.in.ConsumeIntegralInRange<std::uint64_t>(0, 12);
  std::optional<std::int32_t> filter;
  // A filter of -1 becomes 255 in the low byte, which no node has, so nothing may be found.
  if (op.in.ConsumeBool()) filter = op.in.ConsumeIntegralInRange(-1, 3);
  op.model.rebuild();
  // The refusal is caught here and not left to expect_error, so that the step ends normally and
  // the rebuild above is still compared.
  if (squares_overflow(q.begin(), q.end())) {
    bool refused = false;
    try {
      op.store.vector_search(q, k, filter);
    } catch (const std::runtime_error&) {
      refused = true;
    }
    if (!refused) fuzz::fail("a query whose squares overflow was answered");
    return;
  }
  const auto hits = op.store.vector_search(q, k, filter);
  // The check goes one way: each hit must be in this set, but a match the search leaves out is not
  // reported.
  std::set<std::string> expected;
  for (const auto& [id, n] : op.model.now.nodes)
    if (!n.embedding.empty() && n.status == ostrel::kStatusActive &&
        (!filter || n.type == static_cast<std::uint8_t>(*filter & 0xFF)))
      expected.insert(id);
  if (hits.size() > k) fuzz::fail("more hits than k");
  float last = INFINITY;
  std::set<std::string> got;
  for (const auto& [id, score] : hits) {
    if (!expected.count(id)) fuzz::fail("search hit " + id + " is not an active match");
    if (!got.insert(id).second) fuzz::fail("search returned an id twice");
    if (score > last) fuzz::fail("scores increase");
    last = score;
  }
}

void neighbors(Operation& op) {
  const std::string id = pick(op.in, kIds, 8);
  const auto direction = op.in.ConsumeIntegralInRange(0, 1);
  // An id that is unknown, or dropped by this rebuild, must give an empty list and no error.
  op.model.rebuild();
  std::vector<std::string> got, want;
  for (const auto& n : op.store.neighbors(id, direction, std::nullopt)) got.push_back(n.id.str());
  for (const auto& [key, prov] : op.model.now.edges) {
    (void)prov;
    if ((direction == 0 ? std::get<0>(key) : std::get<1>(key)) == id)
      want.push_back(direction == 0 ? std::get<1>(key) : std::get<0>(key));
  }
  // Sorting ignores order but keeps repeats: two edges of different types between the same nodes
  // list the neighbour twice on both sides.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got != want) fuzz::fail("neighbours of " + id + " differ from the model");
}

void begin_transaction(Operation& op) {
  op.expect_error = op.model.in_transaction;
  op.model.in_transaction = true;
  op.store.begin_transaction();
}

void commit(Operation& op) {
  op.expect_error = !op.model.in_transaction;
  if (!op.expect_error) {
    // Deleted-status nodes are dropped before the copy, so a later rollback or reload does not
    // bring them back.
    op.model.rebuild();
    op.model.saved = op.model.now;
    op.model.in_transaction = op.model.unsaved = false;
  }
  op.store.commit();
}

void rollback(Operation& op) {
  op.expect_error = !op.model.in_transaction;
  if (!op.expect_error) {
    // Goes back to the last save, not to the start of the transaction: after upserting "a", begin
    // and rollback, "a" is gone.
    op.model.now = op.model.saved;
    op.model.in_transaction = op.model.unsaved = false;
  }
  op.store.rollback();
}

void initialize(Operation& op) {
  // Changes not yet saved and an open transaction are dropped without an error.
  op.model.now = op.model.saved;
  op.model.in_transaction = op.model.unsaved = false;
  op.store.initialize();
}

void close(Operation& op) {
  // An open transaction is abandoned: `saved` stays as it was. Otherwise unsaved changes are saved
  // as by a commit, yet the unsaved flag stays set. Neither branch puts `now` back, so the
  // contents must remain readable after close.
  if (op.model.in_transaction) {
    op.model.in_transaction = op.model.unsaved = false;
  } else if (op.model.unsaved) {
    op.model.rebuild();
    op.model.saved = op.model.now;
  }
  op.store.close();
}

void record_indexed_file(Operation& op) {
  const std::string file = pick(op.in, kFiles, 3);
  const auto at = op.in.ConsumeIntegral<std::int64_t>();
  bool found = false;
  for (auto& row : op.model.now.files)
    if (std::get<0>(row) == file) {
      // A file recorded again keeps its place in the list, and only a new one goes to the end.
      row = {file, "sha" + std::to_string(op.step), at};
      found = true;
    }
  if (!found) op.model.now.files.emplace_back(file, "sha" + std::to_string(op.step), at);
  op.model.unsaved = true;
  op.store.record_indexed_file(file, "sha" + std::to_string(op.step), at);
}

// The position in this table is what an input's bytes select, so inserting, removing or reordering
// entries changes what existing inputs do.
const std::pair<const char*, void (*)(Operation&)> kOperations[] = {
    {"upsert_node", upsert_node},
    {"upsert_edge", upsert_edge},
    {"delete_node", delete_node},
    {"delete_nodes_for_file", delete_nodes_for_file},
    {"vector_search", vector_search},
    {"neighbors", neighbors},
    {"begin_transaction", begin_transaction},
    {"commit", commit},
    {"rollback", rollback},
    {"initialize", initialize},
    {"close", close},
    {"record_indexed_file", record_indexed_file},
    {"get_node", [](Operation&) {}},  // compared below for every id
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The path is made once per process, but the snapshot is removed on each run, so that the store
  // starts as empty as the model.
  static const std::filesystem::path dir = fuzz::scratch("ops") / "snap";
  std::filesystem::remove_all(dir);
  FuzzedDataProvider in(data, size);
  Store store(dir.string(), kDims, "model", fuzz::kCapacity);
  Model model;
  store.initialize();

  constexpr int kLast = static_cast<int>(std::size(kOperations)) - 1;
  // A step may use up the input halfway; its remaining choices then take their lower bounds.
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const auto& [name, run] = kOperations[in.ConsumeIntegralInRange(0, kLast)];
    Operation op{in, store, model, step};
    try {
      run(op);
      // fail() aborts and does not throw, so the handler below cannot mistake it for a refusal by
      // the store. Exceptions other than runtime errors are not caught and end the run as a crash.
      if (op.expect_error) fuzz::fail(std::string(name) + " should have failed");
    } catch (const std::runtime_error& e) {
      if (!op.expect_error) fuzz::fail(std::string(name) + " failed: " + e.what());
    }
    compare(store, model);
  }
  return 0;
}
