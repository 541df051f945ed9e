// What is the same on every platform, beside crypto_gcrypt.cpp and crypto_win32.cpp.
#include <cstddef>
#include <cstdint>

#include "os/crypto.hpp"

namespace kov::proglibs::vorq::detail {

bool MacsEqual(const Mac& a, const Mac& b) {
  // Every byte is looked at, whatever came before: no early exit for a timing to reveal.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace kov::proglibs::vorq::detail
