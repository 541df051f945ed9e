#pragma once

#include <string>

#include "os/crypto.hpp"

// Proving knowledge of a TCP server's secret without sending it.
//
// A TCP server publishes its port and a secret in a file only its user can read. A client that
// sent the secret itself would hand it to whoever holds the port, and after a server has died
// any process may bind that port. So the secret never travels; instead each end sends an
// HMAC-SHA256 keyed with the secret (its bytes as published) over a message that only this
// exchange produces:
//
//   message = field(label) field(clientNonce) field(serverNonce) field(service)
//   field(x) = length of x (u32, little endian) followed by the bytes of x
//   label    = "vorq server proof v1" for the server's proof, "vorq client proof v1" for the
//              client's
//
// Both nonces: each end picks a fresh random nonce per connection, so each end's proof covers a
// value the other end chose just now. A proof recorded from an earlier exchange (or fetched by
// connecting to the real server) never fits a later one, and an impostor cannot compute one in
// advance.
//
// Distinct labels: with one label for both directions the two proofs of an exchange would be the
// same value, and a client without the secret could answer the server with the server's own
// proof (a reflection). With a label per direction, no proof one end computes is ever accepted
// from the other end.
//
// Length prefixes: every field says how long it is, so the message splits into its fields one
// way only and two different inputs never give the same message, whatever lengths later versions
// allow for their fields. The "v1" in the labels lets a later construction coexist without its
// proofs ever matching these.
//
// The proofs authenticate the two ends to each other; they do not protect the bytes that follow.
namespace kov::proglibs::vorq::detail {

// What the server sends to show that it knows `secret`, and what a client checks it against.
Mac ServerProof(const std::string& secret, const Nonce& clientNonce, const Nonce& serverNonce,
                const std::string& service);
// What the client sends to show that it knows `secret`, and what the server checks it against.
Mac ClientProof(const std::string& secret, const Nonce& clientNonce, const Nonce& serverNonce,
                const std::string& service);

}  // namespace kov::proglibs::vorq::detail
