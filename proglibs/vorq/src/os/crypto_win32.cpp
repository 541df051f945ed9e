// HMAC-SHA256 and nonces from Windows' own cryptography (CNG, bcrypt.dll).
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "os/crypto.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

void Check(NTSTATUS status, const char* what) {
  if (!BCRYPT_SUCCESS(status)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    throw Error(std::string(what) + " failed with status " + code);
  }
}

struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE handle) const { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct HashDestroyer {
  void operator()(BCRYPT_HASH_HANDLE handle) const { BCryptDestroyHash(handle); }
};

}  // namespace

Nonce RandomNonce() {
  Nonce nonce;
  Check(BCryptGenRandom(nullptr, nonce.data(), static_cast<ULONG>(nonce.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG),
        "BCryptGenRandom");
  return nonce;
}

void RandomKeyBytes(std::uint8_t* out, std::size_t size) {
  Check(BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
        "BCryptGenRandom");
}

Mac HmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* message,
               std::size_t messageSize) {
  // A handshake computes a few MACs, so the provider is opened for each one rather than kept
  // open: a kept handle would have to be closed while the DLL unloads, where calls into other
  // DLLs are not safe.
  BCRYPT_ALG_HANDLE rawAlgorithm = nullptr;
  Check(BCryptOpenAlgorithmProvider(&rawAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG),
        "BCryptOpenAlgorithmProvider(SHA256, HMAC)");
  const std::unique_ptr<void, AlgorithmCloser> algorithm(rawAlgorithm);

  if (keySize > std::numeric_limits<ULONG>::max()) throw Error("HMAC-SHA256: key too long");
  // A null key pointer is how a plain hash says it has none; an empty HMAC key goes in as a
  // valid pointer with length 0 instead (the byte is never read).
  UCHAR noKey = 0;
  BCRYPT_HASH_HANDLE rawHash = nullptr;
  // With no hash object buffer, CNG allocates the object itself (Windows 7 and later).
  Check(BCryptCreateHash(algorithm.get(), &rawHash, nullptr, 0,
                         keySize == 0 ? &noKey : const_cast<PUCHAR>(key),
                         static_cast<ULONG>(keySize), 0),
        "BCryptCreateHash");
  const std::unique_ptr<void, HashDestroyer> hash(rawHash);

  // CNG takes ULONG lengths, which a 64-bit size_t can exceed.
  constexpr std::size_t kChunk = std::numeric_limits<ULONG>::max();
  for (std::size_t done = 0; done < messageSize;) {
    const std::size_t part = messageSize - done < kChunk ? messageSize - done : kChunk;
    // CNG only reads the input, though its signature says otherwise.
    Check(
        BCryptHashData(hash.get(), const_cast<PUCHAR>(message + done), static_cast<ULONG>(part), 0),
        "BCryptHashData");
    done += part;
  }
  Mac mac;
  Check(BCryptFinishHash(hash.get(), mac.data(), static_cast<ULONG>(mac.size()), 0),
        "BCryptFinishHash");
  return mac;
}

}  // namespace kov::proglibs::vorq::detail
