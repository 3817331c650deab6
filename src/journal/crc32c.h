// CRC-32C (Castagnoli), the checksum of the journal's records: computed with
// the processor's crc32 instruction where it has one, else by table; both give
// the same value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::journal {

// The CRC-32C of `size` bytes, continuing from `crc` (0 to start).
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size) noexcept;

}  // namespace ostrel::journal
