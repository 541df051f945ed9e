#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// What reads bytes that a peer sends, in order: a socket, or a test's or a fuzzer's script. The
// frame reader cuts frames out of whatever implements it.
namespace kov::proglibs::vorq::detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

class ByteSource {
 public:
  enum class ReadStatus { Data, End, Timeout };

  virtual ~ByteSource() = default;

  // Reads at most n bytes into `data` (`got` says how many); End when the peer closed, Timeout
  // when the deadline passed with nothing to read. Throws ConnectionError when the system fails
  // the read.
  virtual ReadStatus ReadSome(std::uint8_t* data, std::size_t n, const Deadline& deadline,
                              std::size_t& got) = 0;
};

}  // namespace kov::proglibs::vorq::detail
