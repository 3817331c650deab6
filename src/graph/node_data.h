// NodeData: the flat value record held for every node of the graph, and the
// small integer enumerations that give meaning to its one-byte fields.
//
// The record is the unit that crosses the Python boundary: callers build one,
// hand it to Store::upsert_node and get copies back (which share the strings'
// and the embedding's storage with the stored record). The store never range-checks
// an enumeration value; any value that fits the field is kept unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/embedding.h"
#include "graph/shared_string.h"

namespace ostrel {

using NodeIndex = std::uint32_t;
inline constexpr NodeIndex INVALID_NODE = 0xFFFFFFFFu;

enum class NodeType : std::uint8_t { Cue = 0, Tag = 1, Content = 2 };
enum class NodeStatus : std::uint8_t { Active = 0, Deleted = 1 };
enum class EdgeType : std::uint8_t { CueOf = 0, TaggedWith = 1, PartOfTopic = 2, RedirectsTo = 3 };
enum class CueType : std::uint8_t { Symbol = 0, Concept = 1, ErrorMessage = 2 };
enum class TagCategory : std::uint8_t {
  ModulePath = 0,
  ArchLayer = 1,
  PatternType = 2,
  LangConstruct = 3,
  Language = 4,
};
enum class ContentKind : std::uint8_t { Function = 0, Class = 1, Module = 2, Commit = 3, Test = 4 };
enum class MemoryLayer : std::uint8_t { Episodic = 0, Semantic = 1, Topic = 2 };
enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1 };

inline constexpr std::uint8_t kStatusActive = static_cast<std::uint8_t>(NodeStatus::Active);
inline constexpr std::uint8_t kStatusDeleted = static_cast<std::uint8_t>(NodeStatus::Deleted);

// The record's fields in the order of the graph file's NodeEntry table, one
// line each: X(kind, name, default). The kind names the representation:
//   STRING     SharedString (immutable, shared between copies of the
//              record: see shared_string.h)
//   BYTE       std::uint8_t (an enumeration value; a signed byte in the file)
//   LONG       std::int64_t
//   EMBEDDING  Embedding (doubles held as 32-bit floats where exact, shared
//              between copies of the record: see embedding.h)
// The record, the graph file's codec, the Python bindings and the native
// round-trip test all expand this one table.
#define OSTREL_NODE_FIELDS(X)                                             \
  X(STRING, id, {})                                                       \
  X(BYTE, type, 0)                                                        \
  X(BYTE, status, 0)                                                      \
  X(LONG, indexed_at, 0)                                                  \
  X(LONG, deleted_at, 0)                                                  \
  X(STRING, deleted_by_commit, {})                                        \
  X(STRING, source_file, {})                                              \
  X(STRING, git_sha, {})                                                  \
  X(BYTE, cue_type, 0)                                                    \
  X(STRING, text, {})                                                     \
  X(BYTE, category, static_cast<std::uint8_t>(TagCategory::Language))     \
  X(STRING, value, {})                                                    \
  X(BYTE, kind, 0)                                                        \
  X(BYTE, memory_layer, static_cast<std::uint8_t>(MemoryLayer::Semantic)) \
  X(STRING, symbol_name, {})                                              \
  X(STRING, signature, {})                                                \
  X(STRING, docstring, {})                                                \
  X(STRING, body, {})                                                     \
  X(EMBEDDING, embedding, {})                                             \
  X(STRING, embedding_model, {})                                          \
  X(STRING, embedding_model_version, {})

#define OSTREL_NODE_FIELD_TYPE_STRING SharedString
#define OSTREL_NODE_FIELD_TYPE_BYTE std::uint8_t
#define OSTREL_NODE_FIELD_TYPE_LONG std::int64_t
#define OSTREL_NODE_FIELD_TYPE_EMBEDDING Embedding

struct NodeData {
#define OSTREL_DECLARE_FIELD(kind, name, init) OSTREL_NODE_FIELD_TYPE_##kind name = init;
  OSTREL_NODE_FIELDS(OSTREL_DECLARE_FIELD)
#undef OSTREL_DECLARE_FIELD
};

}  // namespace ostrel
