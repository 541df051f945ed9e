#include "socket/proof.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kov::proglibs::vorq::detail {
namespace {

// Bytes are unsigned, so "%02x" writes exactly two digits for each, 0x0b becoming "0b"; with the
// terminator that fills the three characters of the buffer. The fixed width keeps different byte
// sequences from sharing one string, which the sets below rely on.
std::string Hex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", data[i]);
    out += digits;
  }
  return out;
}

std::string Hex(const Mac& mac) {
  return Hex(mac.data(), mac.size());
}

// `count` bytes counting up from `first`.
std::string Counting(unsigned first, std::size_t count) {
  std::string out;
  // Counting(0x01, 25) yields 0x01 to 0x19. A count starting at 0x00 puts a zero byte first, so
  // the result must be used with its size and never as a C string.
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>(first + i);
  return out;
}

// Lengths come from size(), so zero bytes inside a key or message are hashed too.
Mac Hmac(const std::string& key, const std::string& message) {
  return HmacSha256(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                    reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
}

TEST(ProofTest, HmacSha256MatchesKnownAnswers) {
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    const char* expected;  // hex; case 5 gives only the first 16 bytes
  };
  // 131 bytes is more than the 64-byte block of SHA-256, so HMAC first hashes this key down to 32
  // bytes.
  const std::string longKey(131, '\xaa');
  const Case cases[] = {
      {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2: key shorter than the output", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 case 4", Counting(0x01, 25), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 case 5: truncated output", std::string(20, '\x0c'), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"RFC 4231 case 6: key longer than a block", longKey,
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 case 7: key and message longer than a block", longKey,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // A published secret is 64 characters, exactly one block: used as is, not hashed.
      {"key of exactly one block", Counting(0x00, 64), "block-size key",
       "1dad230598e011a4e4eabc6c8da8f55ef9a66a8881d1e16e23ea116ae28231ec"},
      {"key one byte over a block", Counting(0x00, 65), "block-size key",
       "d0b754c1861695b26bca3bd3a8581ef73f46ba28ada969cf73dbdb39d991eb2d"},
      {"empty key and message", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    const std::string expected = c.expected;
    // Only as many hex digits as the case lists are compared: 32 for the truncated one, all 64 for
    // the others.
    EXPECT_EQ(Hex(Hmac(c.key, c.message)).substr(0, expected.size()), expected) << c.name;
  }
}

// The inputs of one exchange, and the same with one thing changed.
struct ProofInputs {
  std::string secret = std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" +
                       "0123456789abcdef";
  Nonce clientNonce{};
  Nonce serverNonce{};
  std::string service = "DATETIME";

  // Client bytes count up from 0x00 and server bytes from 0x80, so the two nonces differ at each
  // position and swapping them is a real change.
  ProofInputs() {
    for (std::size_t i = 0; i < kNonceSize; ++i) {
      clientNonce[i] = static_cast<std::uint8_t>(i);
      serverNonce[i] = static_cast<std::uint8_t>(0x80 + i);
    }
  }
  // Both proofs are computed from the fields at the time of the call, so a field changed after
  // construction takes effect.
  Mac Server() const { return ServerProof(secret, clientNonce, serverNonce, service); }
  Mac Client() const { return ClientProof(secret, clientNonce, serverNonce, service); }
};

// Both ends of an exchange compute these independently, possibly on different platforms: the
// values pin the construction the header documents; they were computed from that description
// with another HMAC implementation.
TEST(ProofTest, ProofsFollowTheDocumentedConstruction) {
  const ProofInputs inputs;
  EXPECT_EQ(Hex(inputs.Server()),
            "4f14a881a640f1f75df2f060e628a381a4e872e1629b0ffb000e4f4953165a2f");
  EXPECT_EQ(Hex(inputs.Client()),
            "87019d07a7a79d419b07c32767dbb64490174d0d3195129d6270b025f1b5b6fb");
}

TEST(ProofTest, EveryInputAndEachDirectionGivesAnotherProof) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(ProofInputs&);
  };
  const Case cases[] = {
      {"unchanged", [](ProofInputs&) {}},
      {"last character of the secret", [](ProofInputs& in) { in.secret.back() = 'x'; }},
      {"secret one character shorter", [](ProofInputs& in) { in.secret.pop_back(); }},
      {"empty secret", [](ProofInputs& in) { in.secret.clear(); }},
      {"last byte of the client nonce", [](ProofInputs& in) { in.clientNonce.back() ^= 1; }},
      {"first byte of the server nonce", [](ProofInputs& in) { in.serverNonce.front() ^= 1; }},
      {"nonces swapped", [](ProofInputs& in) { std::swap(in.clientNonce, in.serverNonce); }},
      {"both nonces the same", [](ProofInputs& in) { in.serverNonce = in.clientNonce; }},
      {"service", [](ProofInputs& in) { in.service = "DATETIMF"; }},
      {"service one character longer", [](ProofInputs& in) { in.service += 'E'; }},
      {"empty service", [](ProofInputs& in) { in.service.clear(); }},
  };
  // Every proof of every case and direction must be unlike all others: a server proof equal to
  // any client proof could be reflected, and a proof that ignored an input could be replayed.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    // Built anew for each case; otherwise the changes would pile up and a case would no longer
    // differ from the unchanged inputs in one thing.
    ProofInputs inputs;
    c.change(inputs);
    // insert reports false in second when the string is already there. Server and client proofs go
    // into the same set, so the 11 cases must yield 22 different strings.
    EXPECT_TRUE(seen.insert(Hex(inputs.Server())).second) << "server proof, " << c.name;
    EXPECT_TRUE(seen.insert(Hex(inputs.Client())).second) << "client proof, " << c.name;
    EXPECT_EQ(inputs.Server(), inputs.Server()) << "the same inputs give the same proof";
  }
}

TEST(ProofTest, MacsEqualOnlyWhenEveryByteIs) {
  Mac base{};
  // The values run from 3 to 7 * 31 + 3 = 220, so none wraps and no two bytes are alike.
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(7 * i + 3);
  struct Case {
    const char* name;
    std::size_t index;
    std::uint8_t flip;  // 0: the copy stays equal
  };
  const Case cases[] = {
      {"identical", 0, 0},
      {"first byte", 0, 0xff},
      {"a middle byte", 16, 0x10},
      {"lowest bit of the last byte", kMacSize - 1, 0x01},
      {"highest bit of the last byte", kMacSize - 1, 0x80},
  };
  for (const Case& c : cases) {
    Mac other = base;
    // XOR with 0 leaves the copy equal, while any other flip changes just this byte: at index 16,
    // 0x73 becomes 0x63.
    other[c.index] ^= c.flip;
    EXPECT_EQ(MacsEqual(base, other), c.flip == 0) << c.name;
    EXPECT_EQ(MacsEqual(other, base), c.flip == 0) << c.name << ", operands swapped";
  }
  // With all 32 bytes off by 0xff, a comparison that gathered the differences by XOR would see
  // them cancel to zero and report equality; one that gathers them by OR does not.
  Mac inverted = base;
  for (auto& byte : inverted) byte = static_cast<std::uint8_t>(~byte);
  EXPECT_FALSE(MacsEqual(base, inverted)) << "every bit differs";
  EXPECT_TRUE(MacsEqual(Mac{}, Mac{})) << "all zero";
}

// The two generators: nonces, and the bytes of keys (a TCP server's secret).
Nonce KeyBytes() {
  Nonce bytes{};
  RandomKeyBytes(bytes.data(), bytes.size());
  return bytes;
}
const std::pair<const char*, Nonce (*)()> kGenerators[] = {{"nonce", RandomNonce},
                                                           {"key", KeyBytes}};

TEST(ProofTest, NoncesAreFreshOnEveryCall) {
  static_assert(std::is_same_v<decltype(RandomNonce()), std::array<std::uint8_t, 32>>);
  for (const auto& [name, generate] : kGenerators) {
    SCOPED_TRACE(name);
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
      const Nonce nonce = generate();
      EXPECT_NE(nonce, Nonce{}) << "all zero";
      EXPECT_TRUE(seen.insert(Hex(nonce.data(), nonce.size())).second) << "call " << i;
    }
  }
  // Every byte asked for is written, however many.
  std::vector<std::uint8_t> bytes(1000, 0);
  RandomKeyBytes(bytes.data(), bytes.size());
  EXPECT_LT(std::count(bytes.begin(), bytes.end(), 0), 30) << "left unwritten";
}

// The first use sets the platform's library up; on the host each case runs in a process of its
// own, so here that first use comes from several threads at once.
TEST(ProofTest, ConcurrentFirstUseFromManyThreads) {
  constexpr int kThreads = 8;
  std::vector<std::string> macs(kThreads);
  std::vector<Nonce> nonces(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&macs, &nonces, i] {
      nonces[i] = RandomNonce();
      macs[i] = Hex(Hmac(std::string(20, '\x0b'), "Hi There"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(macs[i], "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7") << i;
    distinct.insert(Hex(nonces[i].data(), nonces[i].size()));
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads)) << "a nonce came twice";
}

#ifndef _WIN32
// A server may fork; a generator whose state the child inherited unchanged would hand parent and
// child the same nonces.
TEST(ProofTest, NoncesDifferAfterFork) {
  for (const auto& [name, generate] : kGenerators) {
    SCOPED_TRACE(name);
    static_cast<void>(generate());  // the generator's state exists before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const Nonce nonce = generate();
      const bool written =
          write(fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
      _exit(written ? 0 : 1);
    }
    close(fds[1]);
    const Nonce parent = generate();
    Nonce fromChild{};
    const ssize_t got = read(fds[0], fromChild.data(), fromChild.size());
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(fromChild.size()));
    EXPECT_NE(parent, fromChild);
  }
}
#endif

}  // namespace
}  // namespace kov::proglibs::vorq::detail
