// The proofs' construction, the same on every platform; HMAC-SHA256 and the nonces come from the
// platform (os/crypto.hpp).
#include "socket/proof.hpp"

#include <limits>
#include <vector>

#include "littleendian.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

constexpr char kServerLabel[] = "vorq server proof v1";
constexpr char kClientLabel[] = "vorq client proof v1";

// The length goes out as four bytes, so a larger size is refused rather than cut by the cast,
// which would leave a prefix that disagrees with the bytes after it. The 20-byte server label, for
// example, becomes 14 00 00 00 and then its 20 characters.
void AppendField(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("a proof field of " + std::to_string(size) + " bytes is too long");
  }
  std::uint8_t length[4];
  StoreLittleEndian32(static_cast<std::uint32_t>(size), length);
  out.insert(out.end(), length, length + 4);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

Mac Proof(const char* label, std::size_t labelSize, const std::string& secret,
          const Nonce& clientNonce, const Nonce& serverNonce, const std::string& service) {
  std::vector<std::uint8_t> message;
  // Room for four 4-byte length prefixes (16 bytes) plus the label, both nonces and the service
  // name, so the appends below need not reallocate.
  message.reserve(std::size_t{4} * 4 + labelSize + 2 * kNonceSize + service.size());
  // Both ends must append in this same order, client nonce first whichever end is computing; a
  // swap on one side alone would make the two MACs differ.
  AppendField(message, label, labelSize);
  AppendField(message, clientNonce.data(), clientNonce.size());
  AppendField(message, serverNonce.data(), serverNonce.size());
  AppendField(message, service.data(), service.size());
  return HmacSha256(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(),
                    message.data(), message.size());
}

}  // namespace

Mac ServerProof(const std::string& secret, const Nonce& clientNonce, const Nonce& serverNonce,
                const std::string& service) {
  // The - 1 leaves out the literal's terminating NUL: sizeof gives 21, and 20 bytes are
  // authenticated.
  return Proof(kServerLabel, sizeof kServerLabel - 1, secret, clientNonce, serverNonce, service);
}

Mac ClientProof(const std::string& secret, const Nonce& clientNonce, const Nonce& serverNonce,
                const std::string& service) {
  return Proof(kClientLabel, sizeof kClientLabel - 1, secret, clientNonce, serverNonce, service);
}

}  // namespace kov::proglibs::vorq::detail
