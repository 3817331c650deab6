// IndexedFile: one row of the indexed-file registry (path, git SHA and time of
// the last indexing). The registry is an ordered array: rows keep the order in
// which each path was first recorded.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

struct IndexedFile {
  std::string file_path;
  std::string git_sha;
  std::int64_t indexed_at = 0;
};

}  // namespace ostrel
