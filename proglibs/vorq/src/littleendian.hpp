#pragma once

#include <climits>
#include <cstdint>

// Fixed-width unsigned fields in little-endian order, as every byte the runtime puts on a stream
// or a wire carries them. Byte by byte, never by casting the host's memory: the form must not
// depend on the host's byte order or on the alignment of the buffer.
namespace kov::proglibs::vorq::detail {

inline std::uint16_t LoadLittleEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(bytes[0]) |
                                    (static_cast<unsigned>(bytes[1]) << 8));
}

inline std::uint32_t LoadLittleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// A 32-bit field read as the signed int it carries. Converting an out-of-range unsigned value to
// int is implementation-defined before C++20; this spells out two's complement instead.
inline int ToSigned(std::uint32_t value) {
  if (value <= static_cast<std::uint32_t>(INT_MAX)) {
    return static_cast<int>(value);
  }
  return -static_cast<int>(~value) - 1;
}

inline void StoreLittleEndian16(std::uint16_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void StoreLittleEndian32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace kov::proglibs::vorq::detail
