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

constexpr std::uint64_t kDims = 3;
const char* const kIds[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
const char* const kFiles[] = {"", "x.py", "y.py"};
const double kValues[] = {0.0, 1.0, -1.0, 0.5, 1e-30, 1e30, -2.0, 3.0};

using EdgeKey = std::tuple<std::string, std::string, std::uint8_t>;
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
  std::vector<std::tuple<std::string, std::string, std::int64_t>> files;
};

struct Model {
  State now, saved;
  bool in_transaction = false;
  bool unsaved = false;

  // What the store's lazy rebuild does: drop nodes whose status is deleted,
  // with their edges.
  void rebuild() {
    for (auto it = now.nodes.begin(); it != now.nodes.end();) {
      if (it->second.status == ostrel::kStatusDeleted)
        it = erase_node(it->first);
      else
        ++it;
    }
  }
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

std::string pick(FuzzedDataProvider& in, const char* const* pool, std::size_t n) {
  return pool[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)];
}

std::vector<double> embedding(FuzzedDataProvider& in, bool& bad) {
  const int mode = in.ConsumeIntegralInRange(0, 5);
  std::vector<double> v;
  bad = false;
  if (mode == 0) return v;
  const std::size_t len = mode == 4 ? kDims + 1 : kDims;
  for (std::size_t k = 0; k < len; ++k) v.push_back(kValues[in.ConsumeIntegralInRange(0, 7)]);
  if (mode == 5) v[0] = NAN;
  bad = mode >= 4;
  return v;
}

std::vector<float> query(FuzzedDataProvider& in) {
  std::vector<float> q;
  for (std::size_t k = 0; k < kDims; ++k)
    q.push_back(static_cast<float>(kValues[in.ConsumeIntegralInRange(0, 7)]));
  return q;
}

void same_node(const NodeData& a, const NodeData& b) {
  if (a.id != b.id || a.type != b.type || a.status != b.status || a.source_file != b.source_file ||
      a.text != b.text || a.embedding.size() != b.embedding.size())
    fuzz::fail("node differs from the model: " + a.id);
  for (std::size_t k = 0; k < a.embedding.size(); ++k)
    if (!(a.embedding[k] == b.embedding[k]) &&
        !(std::isnan(a.embedding[k]) && std::isnan(b.embedding[k])))
      fuzz::fail("embedding differs from the model: " + a.id);
}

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
    if (e.source == ostrel::INVALID_NODE) continue;
    edges[{g.nodes()[e.source].id, g.nodes()[e.target].id, e.type}] = {e.source_file, e.git_sha,
                                                                       e.indexed_at};
  }
  if (edges != model.now.edges) fuzz::fail("edges differ from the model");
  if (store.list_indexed_files() != model.now.files) fuzz::fail("registry differs from the model");
  if (store.in_transaction() != model.in_transaction) fuzz::fail("transaction flag differs");
  if (store.has_unsaved_changes() != model.unsaved) fuzz::fail("unsaved flag differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = fuzz::scratch("ops") / "snap";
  std::filesystem::remove_all(dir);
  FuzzedDataProvider in(data, size);
  Store store(dir.string(), kDims, "model", fuzz::kCapacity);
  Model model;
  store.initialize();

  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 12);
    bool expect_error = false;
    try {
      switch (op) {
        case 0: {  // upsert_node
          NodeData n;
          n.id = pick(in, kIds, 8);
          n.type = in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
          n.status = in.ConsumeIntegralInRange(0, 7) == 0
                         ? in.ConsumeIntegralInRange<std::uint8_t>(1, 2)
                         : 0;
          n.source_file = pick(in, kFiles, 3);
          n.text = "t" + std::to_string(step);
          n.embedding = embedding(in, expect_error);
          if (!expect_error) {
            model.now.nodes[n.id] = n;
            model.unsaved = true;
          }
          store.upsert_node(n);
          break;
        }
        case 1: {  // upsert_edge
          const std::string s = pick(in, kIds, 8), t = pick(in, kIds, 8);
          const auto type = in.ConsumeIntegral<std::int32_t>();
          const std::string file = pick(in, kFiles, 3);
          const auto at = in.ConsumeIntegral<std::int64_t>();
          model.rebuild();
          expect_error = !model.now.nodes.count(s) || !model.now.nodes.count(t);
          if (!expect_error) {
            model.now.edges[{s, t, static_cast<std::uint8_t>(type & 0xFF)}] = {file, "sha", at};
            model.unsaved = true;
          }
          store.upsert_edge(s, t, type, file, "sha", at);
          break;
        }
        case 2: {  // delete_node
          const std::string id = pick(in, kIds, 8);
          if (model.now.nodes.count(id)) {
            model.erase_node(id);
            model.unsaved = true;
          }
          store.delete_node(id);
          break;
        }
        case 3: {  // delete_nodes_for_file
          const std::string file = pick(in, kFiles, 3);
          if (!file.empty()) {
            for (auto it = model.now.nodes.begin(); it != model.now.nodes.end();)
              it = it->second.source_file == file ? model.erase_node(it->first) : std::next(it);
          }
          for (auto e = model.now.edges.begin(); e != model.now.edges.end();)
            e = e->second.file == file ? model.now.edges.erase(e) : std::next(e);
          model.unsaved = true;
          store.delete_nodes_for_file(file);
          break;
        }
        case 4: {  // vector_search
          const std::vector<float> q = query(in);
          const auto k = in.ConsumeIntegralInRange<std::uint64_t>(0, 12);
          std::optional<std::int32_t> filter;
          if (in.ConsumeBool()) filter = in.ConsumeIntegralInRange(-1, 3);
          model.rebuild();
          const auto hits = store.vector_search(q, k, filter);
          std::set<std::string> expected;
          for (const auto& [id, n] : model.now.nodes)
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
          break;
        }
        case 5: {  // neighbors
          const std::string id = pick(in, kIds, 8);
          const auto direction = in.ConsumeIntegralInRange(0, 1);
          model.rebuild();
          std::vector<std::string> got, want;
          for (const auto& n : store.neighbors(id, direction, std::nullopt)) got.push_back(n.id);
          for (const auto& [key, prov] : model.now.edges) {
            (void)prov;
            if ((direction == 0 ? std::get<0>(key) : std::get<1>(key)) == id)
              want.push_back(direction == 0 ? std::get<1>(key) : std::get<0>(key));
          }
          std::sort(got.begin(), got.end());
          std::sort(want.begin(), want.end());
          if (got != want) fuzz::fail("neighbours of " + id + " differ from the model");
          break;
        }
        case 6:  // begin_transaction
          expect_error = model.in_transaction;
          model.in_transaction = true;
          store.begin_transaction();
          break;
        case 7:  // commit
          expect_error = !model.in_transaction;
          if (!expect_error) {
            model.rebuild();
            model.saved = model.now;
            model.in_transaction = model.unsaved = false;
          }
          store.commit();
          break;
        case 8:  // rollback
          expect_error = !model.in_transaction;
          if (!expect_error) {
            model.now = model.saved;
            model.in_transaction = model.unsaved = false;
          }
          store.rollback();
          break;
        case 9:  // initialize
          model.now = model.saved;
          model.in_transaction = model.unsaved = false;
          store.initialize();
          break;
        case 10:  // close
          if (model.in_transaction) {
            model.in_transaction = model.unsaved = false;
          } else if (model.unsaved) {
            model.rebuild();
            model.saved = model.now;
          }
          store.close();
          break;
        case 11: {  // record_indexed_file
          const std::string file = pick(in, kFiles, 3);
          const auto at = in.ConsumeIntegral<std::int64_t>();
          bool found = false;
          for (auto& row : model.now.files)
            if (std::get<0>(row) == file) {
              row = {file, "sha" + std::to_string(step), at};
              found = true;
            }
          if (!found) model.now.files.emplace_back(file, "sha" + std::to_string(step), at);
          model.unsaved = true;
          store.record_indexed_file(file, "sha" + std::to_string(step), at);
          break;
        }
        default:  // get_node: compared below for every id
          break;
      }
      if (expect_error) fuzz::fail("operation " + std::to_string(op) + " should have failed");
    } catch (const std::runtime_error& e) {
      if (!expect_error) fuzz::fail("operation " + std::to_string(op) + " failed: " + e.what());
    }
    compare(store, model);
  }
  return 0;
}
