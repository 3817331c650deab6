// NodeData: the flat value record held for every node of the graph, and the
// small integer enumerations that give meaning to its one-byte fields.
//
// The record is the unit that crosses the Python boundary: callers build one,
// hand it to Store::upsert_node and get copies back. The store never range-checks
// an enumeration value; any value that fits the field is kept unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

struct NodeData {
  std::string id;
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::int64_t indexed_at = 0;
  std::int64_t deleted_at = 0;
  std::string deleted_by_commit;
  std::string source_file;
  std::string git_sha;
  std::uint8_t cue_type = 0;
  std::string text;
  std::uint8_t category = static_cast<std::uint8_t>(TagCategory::Language);
  std::string value;
  std::uint8_t kind = 0;
  std::uint8_t memory_layer = static_cast<std::uint8_t>(MemoryLayer::Semantic);
  std::string symbol_name;
  std::string signature;
  std::string docstring;
  std::string body;
  std::vector<double> embedding;
  std::string embedding_model;
  std::string embedding_model_version;
};

}  // namespace ostrel
