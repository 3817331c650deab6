// Forces a file's or a directory's content (for a directory: its entries) to
// stable storage; throws "snapshot: sync failed: " + path on failure.
#pragma once

#include <filesystem>

namespace ostrel::snapshot {

void sync_path(const std::filesystem::path& path, bool directory);

}  // namespace ostrel::snapshot
