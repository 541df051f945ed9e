#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The platform's own cryptography, as the TCP handshake's proofs and the runtime's secrets and
// object names use it: CNG on Windows (crypto_win32.cpp), libgcrypt elsewhere
// (crypto_gcrypt.cpp).
namespace kov::proglibs::vorq::detail {

inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kMacSize = 32;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Mac = std::array<std::uint8_t, kMacSize>;

// Unpredictable bytes from a cryptographic generator that the operating system seeds; a fresh
// value on every call, also in a child process after fork. Throws vorq::Error when the platform
// cannot supply them.
Nonce RandomNonce();

// Fills `out` with bytes for a key (a TCP server's secret): the platform's strong generator
// (libgcrypt's GCRY_STRONG_RANDOM, Windows' system-preferred CNG generator). Throws vorq::Error
// when the platform cannot supply them.
void RandomKeyBytes(std::uint8_t* out, std::size_t size);

// HMAC-SHA256 (RFC 2104 with SHA-256) of `message` under `key`; any key length, empty included.
// Throws vorq::Error when the platform's implementation fails.
Mac HmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* message,
               std::size_t messageSize);

// Takes as long whichever bytes differ, so a peer cannot find a valid proof byte by byte by
// timing the answers to its guesses.
bool MacsEqual(const Mac& a, const Mac& b);

}  // namespace kov::proglibs::vorq::detail
