// ChangeLog: the edits of one transaction, in the order they were made, as the
// bytes of one journal record; and their replay.
//
// What is logged is the calls themselves (a node upserted, a batch of them, an
// edge, a deletion, a registry row) and the points where the graph was tidied
// (a rebuild that had work to do), so that replaying a record on the state it
// was made on runs the same steps in the same order: the same records, edges
// and registry rows, and, for edits made on one thread, the same vector graph
// bit for bit. Embeddings are kept exactly: as 32-bit floats where every
// component is one, else as the doubles given.
//
// The encoding is little-endian: an operation byte, then its arguments; a
// string is a 32-bit length and its bytes; a record is its fields in the
// order of OSTREL_NODE_FIELDS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/node_data.h"

namespace ostrel::journal {

class ChangeLog {
 public:
  void upsert_node(const NodeData& node);
  // The first `count` records of `nodes`, as one batch.
  void upsert_nodes(const std::vector<NodeData>& nodes, std::size_t count);
  void upsert_edge(std::string_view source_id, std::string_view target_id, std::int32_t edge_type,
                   std::string_view source_file, std::string_view git_sha,
                   std::int64_t indexed_at);
  void delete_node(std::string_view node_id);
  void delete_nodes_for_file(std::string_view source_file);
  void record_indexed_file(std::string_view file_path, std::string_view git_sha,
                           std::int64_t indexed_at);
  // A rebuild of the graph that had work to do.
  void tidy();

  bool empty() const { return bytes_.empty(); }
  const std::string& bytes() const { return bytes_; }
  // Embeddings the changes enter (what a replay spends most of its time on).
  std::size_t vectors() const { return vectors_; }
  void clear();

 private:
  void put_node(const NodeData& node);
  std::string bytes_;
  std::size_t vectors_ = 0;
};

// What a replay calls, change by change.
class ChangeVisitor {
 public:
  virtual void upsert_node(const NodeData& node) = 0;
  virtual void upsert_nodes(const std::vector<NodeData>& nodes) = 0;
  virtual void upsert_edge(const std::string& source_id, const std::string& target_id,
                           std::int32_t edge_type, const std::string& source_file,
                           const std::string& git_sha, std::int64_t indexed_at) = 0;
  virtual void delete_node(const std::string& node_id) = 0;
  virtual void delete_nodes_for_file(const std::string& source_file) = 0;
  virtual void record_indexed_file(const std::string& file_path, const std::string& git_sha,
                                   std::int64_t indexed_at) = 0;
  virtual void tidy() = 0;

 protected:
  ~ChangeVisitor() = default;
};

// Checks that `bytes` decode into whole changes (and counts the embeddings
// they enter into `vectors`); empty when they do, else what is wrong and at
// which byte.
std::string check_changes(std::string_view bytes, std::size_t* vectors = nullptr);
// Decodes `bytes` (which check_changes accepted) and hands each change to the
// visitor in order.
void replay_changes(std::string_view bytes, ChangeVisitor& visitor);

}  // namespace ostrel::journal
