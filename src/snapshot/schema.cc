// Packing, unpacking and verification of SnapshotRoot buffers.
#include <algorithm>

#include "snapshot/snapshot.h"
#include "snapshot_generated.h"

namespace ostrel::snapshot {

Buffer pack_snapshot(const fb::SnapshotRootT& root) {
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(fb::SnapshotRoot::Pack(builder, &root));
  Buffer out;
  out.bytes.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  return out;
}

bool verify_snapshot(const std::vector<std::uint8_t>& bytes) {
  return verify_snapshot(bytes.data(), bytes.size());
}

bool verify_snapshot(const std::uint8_t* data, std::size_t size) {
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  // Every table takes at least four bytes, so this bound never refuses a
  // well-formed buffer while still capping the verifier's work.
  const auto max_tables =
      static_cast<flatbuffers::uoffset_t>(std::max<std::size_t>(1000000, size / 4 + 1));
  flatbuffers::Verifier verifier(size == 0 ? nullptr : data, size, 64, max_tables);
  return fb::VerifySnapshotRootBuffer(verifier);
}

std::unique_ptr<fb::SnapshotRootT> unpack_snapshot(const std::vector<std::uint8_t>& bytes) {
  return std::unique_ptr<fb::SnapshotRootT>(fb::GetSnapshotRoot(bytes.data())->UnPack());
}

}  // namespace ostrel::snapshot
