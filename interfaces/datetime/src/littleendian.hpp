#pragma once

#include <array>
#include <climits>
#include <cstdint>

// The runtime's Int wire form (4 bytes, two's complement, least significant byte first), for the
// places where the module reads or writes one straight from or into a stream's bytes. Assembled
// byte by byte, so that neither the host's byte order nor the alignment of the bytes matters.

namespace kov::iface::datetime::littleendian {

inline constexpr unsigned kInt32Size = 4;

inline std::array<std::uint8_t, kInt32Size> Int32Bytes(int value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(bits & 0xFFU), static_cast<std::uint8_t>((bits >> 8U) & 0xFFU),
          static_cast<std::uint8_t>((bits >> 16U) & 0xFFU),
          static_cast<std::uint8_t>((bits >> 24U) & 0xFFU)};
}

// Reads kInt32Size bytes.
inline int Int32FromBytes(const std::uint8_t* bytes) {
  const std::uint32_t bits =
      static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8U) |
      (static_cast<std::uint32_t>(bytes[2]) << 16U) | (static_cast<std::uint32_t>(bytes[3]) << 24U);
  // Converting an out-of-range unsigned value to int is implementation-defined before C++20;
  // this spells out two's complement instead.
  if (bits <= static_cast<std::uint32_t>(INT_MAX)) {
    return static_cast<int>(bits);
  }
  return -static_cast<int>(~bits) - 1;
}

}  // namespace kov::iface::datetime::littleendian
