#include "socket/handoff.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <asio.hpp>

namespace kov::proglibs::vorq::detail {
namespace {

constexpr std::size_t kBlock = 256;

TEST(HandOffBlocks, ReusesWhatIsGivenBackAndMakesOnlyAsManyAsAreOutAtOnce) {
  HandOffBlocks blocks(kBlock);
  void* first = blocks.Take();
  blocks.Give(first);
  EXPECT_EQ(blocks.Take(), first);

  std::set<void*> out{first};
  for (int i = 0; i < 4; ++i) out.insert(blocks.Take());
  EXPECT_EQ(out.size(), 5u);  // each one out is a block of its own
  EXPECT_EQ(blocks.BlocksForTesting(), 5u);
  for (void* block : out) blocks.Give(block);

  std::set<void*> again;
  for (int i = 0; i < 5; ++i) again.insert(blocks.Take());
  EXPECT_EQ(again, out);
  EXPECT_EQ(blocks.BlocksForTesting(), 5u);
  for (void* block : again) blocks.Give(block);
}

TEST(HandOffBlocks, BlocksGivenBackFromOtherThreadsAreReused) {
  HandOffBlocks blocks(kBlock);
  void* block = blocks.Take();
  std::thread([&] { blocks.Give(block); }).join();
  EXPECT_EQ(blocks.Take(), block);
  blocks.Give(block);
}

TEST(HandOffAllocator, WhatFitsABlockIsMadeInOneAndTheRestComesFromTheGlobalAllocator) {
  auto blocks = std::make_shared<HandOffBlocks>(kBlock);
  // Beyond what a block or a plain operator new promises on any system.
  struct alignas(64) OverAligned {
    unsigned char bytes[16];
  };
  HandOffAllocator<std::array<unsigned char, kBlock>> fits(blocks);
  HandOffAllocator<std::array<unsigned char, kBlock + 1>> tooBig(blocks);
  HandOffAllocator<OverAligned> overAligned(blocks);

  auto* inBlock = fits.allocate(1);
  EXPECT_EQ(blocks->BlocksForTesting(), 1u);
  fits.deallocate(inBlock, 1);
  auto* twoOfThem = fits.allocate(2);
  auto* big = tooBig.allocate(1);
  auto* aligned = overAligned.allocate(1);
  EXPECT_EQ(blocks->BlocksForTesting(), 1u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % alignof(OverAligned), 0u);
  (*big)[kBlock] = 1;  // the whole size is usable
  fits.deallocate(twoOfThem, 2);
  tooBig.deallocate(big, 1);
  overAligned.deallocate(aligned, 1);
  EXPECT_EQ(fits.allocate(1), inBlock);  // the block came back, and nothing else went into it
  fits.deallocate(inBlock, 1);
}

// Handlers posted from this thread to a context another thread runs, as a server hands accepted
// sockets to the thread that serves them.
class HandOffPost : public ::testing::Test {
 protected:
  void Post(std::function<void()> then) {
    std::array<std::uint8_t, 64> payload{};  // carried like a socket, in the handler itself
    asio::post(io_, asio::bind_allocator(HandOffAllocator<void>(blocks_),
                                         [payload, then = std::move(then)] {
                                           EXPECT_EQ(payload[0], 0);
                                           then();
                                         }));
  }

  std::shared_ptr<HandOffBlocks> blocks_ = std::make_shared<HandOffBlocks>(kBlock);
  asio::io_context io_;
};

TEST_F(HandOffPost, EachHandlerIsMadeInABlockThatTheRunningThreadGivesBack) {
  auto work = asio::make_work_guard(io_);
  std::thread runner([this] { io_.run(); });
  for (int i = 0; i < 100; ++i) {
    std::promise<void> ran;
    Post([&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  // asio gives a handler's memory back before running it: one block served them all.
  EXPECT_EQ(blocks_->BlocksForTesting(), 1u);
  work.reset();
  runner.join();
}

TEST_F(HandOffPost, HandlersQueuedTogetherTakeABlockEachAndTheirBlocksServeTheNextOnes) {
  constexpr std::size_t kQueued = 8;
  int ran = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kQueued; ++i) Post([&ran] { ++ran; });
    std::thread([this] {
      io_.restart();
      io_.run();
    }).join();
    EXPECT_EQ(blocks_->BlocksForTesting(), kQueued) << "round " << round;
  }
  EXPECT_EQ(ran, static_cast<int>(3 * kQueued));
}

TEST(HandOffAllocator, HandlersLeftQueuedGiveTheirBlocksBackWhenTheContextGoes) {
  auto blocks = std::make_shared<HandOffBlocks>(kBlock);
  bool ran = false;
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      asio::post(io, asio::bind_allocator(HandOffAllocator<void>(blocks), [&ran] { ran = true; }));
    }
  }
  EXPECT_FALSE(ran);
  // All three came back: taking three again makes no new one.
  std::array<void*, 3> taken{};
  for (void*& block : taken) block = blocks->Take();
  EXPECT_EQ(blocks->BlocksForTesting(), 3u);
  for (void* block : taken) blocks->Give(block);
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
