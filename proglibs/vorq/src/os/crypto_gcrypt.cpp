// HMAC-SHA256 and nonces from libgcrypt.
#include <gcrypt.h>

#include <memory>
#include <string>
#include <type_traits>

#include "os/crypto.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// libgcrypt must be initialised once per process before any other use, and the first call here
// may come from any thread; the function-local static makes that happen exactly once. A program
// that uses libgcrypt itself and has initialised it already keeps its own settings. Otherwise
// secure memory is switched off: the secret lives in ordinary memory anyway (it is read from a
// file into a string), so locked copies inside libgcrypt would protect nothing, and without it
// libgcrypt needs no memory lock limit and prints no warning about one. A program that
// initialises libgcrypt itself must do so before it first connects or serves over TCP.
void EnsureInitialised() {
  static const bool initialised = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      throw Error(std::string("libgcrypt ") + gcry_check_version(nullptr) +
                  " is older than the " GCRYPT_VERSION " this runtime was built with");
    }
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  static_cast<void>(initialised);
}

struct MacCloser {
  void operator()(gcry_mac_hd_t handle) const { gcry_mac_close(handle); }
};
using MacHandle = std::unique_ptr<std::remove_pointer_t<gcry_mac_hd_t>, MacCloser>;

void Check(gcry_error_t error, const char* what) {
  if (error != 0) throw Error(std::string("HMAC-SHA256: ") + what + ": " + gcry_strerror(error));
}

}  // namespace

Nonce RandomNonce() {
  EnsureInitialised();
  Nonce nonce;
  // The nonce generator is libgcrypt's generator for values that must be unpredictable and
  // unique but need not be secret; it is seeded from the strong generator, reseeds itself in a
  // child after fork, and leaves the strong generator's entropy to keys.
  gcry_create_nonce(nonce.data(), nonce.size());
  return nonce;
}

void RandomKeyBytes(std::uint8_t* out, std::size_t size) {
  EnsureInitialised();
  gcry_randomize(out, size, GCRY_STRONG_RANDOM);
}

Mac HmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* message,
               std::size_t messageSize) {
  EnsureInitialised();
  gcry_mac_hd_t raw = nullptr;
  Check(gcry_mac_open(&raw, GCRY_MAC_HMAC_SHA256, 0, nullptr), "open");
  const MacHandle handle(raw);
  Check(gcry_mac_setkey(handle.get(), key, keySize), "set key");
  Check(gcry_mac_write(handle.get(), message, messageSize), "write");
  Mac mac;
  std::size_t size = mac.size();
  Check(gcry_mac_read(handle.get(), mac.data(), &size), "read");
  if (size != mac.size()) throw Error("HMAC-SHA256: " + std::to_string(size) + " bytes read");
  return mac;
}

}  // namespace kov::proglibs::vorq::detail
