/*
 * Computes the checksum over one 32-bit register, by table a byte at a time or by instruction
 * eight bytes at a time. crc32c inverts the register on entry and exit and the helpers work on it
 * raw; the two inversions cancel between calls, so crc32c(crc32c(0, a), b) equals the checksum of
 * a followed by b.
 */
#include "journal/crc32c.h"

#include <array>
#include <cstring>

namespace ostrel::journal {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

std::uint32_t by_table(std::uint32_t crc, const unsigned char* p, std::size_t n) noexcept {
  static const std::array<std::uint32_t, 256> table = make_table();
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The attribute allows the instruction in this function alone, so it may be called only after
// has_instruction() says yes. Nineteen bytes go as two words and three single bytes.
__attribute__((target("sse4.2"))) std::uint32_t by_instruction(std::uint32_t crc,
                                                                const unsigned char* p,
                                                                std::size_t n) noexcept {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

bool has_instruction() noexcept {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
#if defined(__x86_64__)
  if (has_instruction()) return ~by_instruction(crc, p, size);
#endif
  return ~by_table(crc, p, size);
}

}  // namespace ostrel::journal
