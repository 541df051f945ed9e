#include "streampool.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vorq/bytestream.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

TEST(StreamPoolTest, AStreamComesBackWhenItsLastHolderLetsGo) {
  auto pool = std::make_shared<StreamPool>();
  auto stream = pool->Take(16);
  ByteStream* const address = stream.get();
  stream->Write("abc", 3);
  auto copy = stream;
  stream.reset();
  EXPECT_EQ(pool->IdleCountForTesting(), 0u);  // still held
  const auto other = pool->Take(16);
  EXPECT_NE(other.get(), address);
  copy.reset();
  EXPECT_EQ(pool->IdleCountForTesting(), 1u);
  auto again = pool->Take(32);
  EXPECT_EQ(again.get(), address);  // emptied, with the room asked for
  EXPECT_EQ(again->Size(), 0u);
  EXPECT_GE(again->Bytes().capacity(), 32u);
}

// The pool keeps a handful of streams, none that grew big, and none once it is closed; a stream
// may outlive the pool's owner.
TEST(StreamPoolTest, KeepsAHandfulOfSmallStreamsUntilClosed) {
  auto pool = std::make_shared<StreamPool>();
  {
    std::vector<std::shared_ptr<ByteStream>> many;
    many.reserve(20);
    for (int i = 0; i < 20; ++i) many.push_back(pool->Take(16));
  }
  const std::size_t kept = pool->IdleCountForTesting();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 20u);

  auto big = pool->Take(16);  // one of the kept ones
  big->Bytes().reserve(std::size_t{1} << 20);
  big.reset();
  EXPECT_EQ(pool->IdleCountForTesting(), kept - 1);

  auto held = pool->Take(16);
  pool->Close();
  EXPECT_EQ(pool->IdleCountForTesting(), 0u);
  pool.reset();  // the stream keeps what it needs of the pool
  held->Write("x", 1);
  held.reset();
}

// Streams taken on one thread and let go on another, as a reply is read by another thread than
// the one that made it: each thread swaps its stream for one that another thread left behind.
TEST(StreamPoolTest, ManyThreadsTakeAndDropStreams) {
  auto pool = std::make_shared<StreamPool>();
  std::mutex mutex;
  std::vector<std::shared_ptr<ByteStream>> left(4);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto stream = pool->Take(16);
        stream->Write("request", 7);
        std::shared_ptr<ByteStream> other;
        {
          std::lock_guard<std::mutex> lock(mutex);
          other = std::exchange(left[static_cast<std::size_t>((t + i) % 4)], std::move(stream));
        }
        if (other) {
          EXPECT_EQ(other->Size(), 7u);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  left.clear();
  EXPECT_LE(pool->IdleCountForTesting(), 8u);
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
