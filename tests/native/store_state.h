// A Store as its caller sees it, as text, for tests that compare a Store
// before and after something (a failed edit, a failed load or commit).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"

// Everything a caller can see of the store, as text, after checking that the
// graph and the index are consistent and that every vector is found first by
// a search for itself.
inline std::string store_state(ostrel::Store& s, std::size_t dims) {
  // As every reader does first: nodes upserted with the deleted status go.
  s.rebuild_if_dirty();
  EXPECT_EQ(s.graph().check_invariants(), "");
  EXPECT_EQ(s.vectors().check_invariants(), "");
  std::vector<std::string> ids;
  for (const ostrel::NodeData& n : s.graph().nodes())
    if (!n.id.empty()) ids.push_back(n.id.str());
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const std::string& id : ids) {
    const auto found = s.get_node(id);
    if (!found) {
      ADD_FAILURE() << "a node's id does not resolve: " << id;
      continue;
    }
    const ostrel::NodeData n = *found;
    out += id + "@" + n.source_file.str() + " t" + std::to_string(n.type) + " s" +
           std::to_string(n.status) + " [" + n.text.str() + "]";
    const ostrel::NodeIndex i = s.graph().index_of(id);
    const std::vector<float> stored = s.vectors().vector_of(i);
    for (std::size_t c = 0; c < n.embedding.size(); ++c)
      out += " " + std::to_string(n.embedding[c]);
    out += stored.empty() ? " novector" : " vector";
    if (!stored.empty()) {
      EXPECT_EQ(stored.size(), dims) << id;
      for (std::size_t c = 0; c < stored.size() && c < n.embedding.size(); ++c)
        EXPECT_EQ(stored[c], n.embedding.floats()[c]) << id;
      if (n.status == 0) {
        const auto hits = s.vector_search(stored, 3, std::nullopt);
        EXPECT_FALSE(hits.empty()) << id;
        if (!hits.empty()) EXPECT_FLOAT_EQ(hits[0].second, 1.0f) << id;
      }
    }
    for (std::int32_t direction : {0, 1})
      for (const ostrel::NodeData& m : s.neighbors(id, direction, std::nullopt))
        out += " " + std::to_string(direction) + ">" + m.id.str();
    out += "\n";
  }
  for (const auto& [path, sha, at] : s.list_indexed_files())
    out += "file " + path + " " + sha + " " + std::to_string(at) + "\n";
  out += s.has_unsaved_changes() ? "unsaved" : "saved";
  return out;
}
