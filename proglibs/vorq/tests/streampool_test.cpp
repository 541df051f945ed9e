// The stream pool's reuse, its limits, its lifetime against the streams it handed out, and its
// allocations, counted by replacing the global operator new and delete of this test program.
#include "streampool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorq/bytestream.hpp"

namespace {

// Counting is switched on for one thread at a time, around the statements under test, so that
// GoogleTest's own allocations are not counted.
thread_local bool counting = false;
std::atomic<long> allocations{0};
// Whether a counted allocation fails.
std::atomic<bool> failing{false};

void* Allocate(std::size_t size) {
  if (counting) {
    if (failing.load()) throw std::bad_alloc();
    ++allocations;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

namespace kov::proglibs::vorq::detail {
namespace {

// The allocations `statement` makes on this thread.
template <class Statement>
long CountAllocations(const Statement& statement) {
  allocations = 0;
  counting = true;
  statement();
  counting = false;
  return allocations.load();
}

// One message's worth of use: a request and a reply written, a few texts read out of the reply.
void Exchange(StreamPool& pool) {
  const std::shared_ptr<ByteStream> request = pool.Take(16);
  request->Write("request", 7);
  const std::shared_ptr<ByteStream> reply = pool.Take(16);
  reply->Write("reply", 5);
  for (const char* text : {"first text of the reply", "second", "a third, longer text than both"}) {
    reply->NextText() = text;
  }
}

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

// A weak pointer keeps the handle's control block, which lives beside the stream: the stream may
// not be handed out again, with a new control block over the old one, before the weak pointer is
// gone.
TEST(StreamPoolTest, AStreamWatchedByAWeakPointerComesBackWhenThatGoesToo) {
  StreamPool pool;
  auto stream = pool.Take(16);
  ByteStream* const address = stream.get();
  std::weak_ptr<ByteStream> watcher = stream;
  stream.reset();
  EXPECT_TRUE(watcher.expired());
  EXPECT_EQ(pool.IdleCountForTesting(), 0u);

  const auto other = pool.Take(16);
  EXPECT_NE(other.get(), address);
  const std::weak_ptr<ByteStream> otherWatcher = other;
  EXPECT_TRUE(watcher.expired());
  EXPECT_EQ(watcher.lock(), nullptr);
  EXPECT_FALSE(otherWatcher.expired());

  watcher.reset();
  EXPECT_EQ(pool.IdleCountForTesting(), 1u);
  EXPECT_EQ(pool.Take(16).get(), address);
}

// The pool keeps a handful of streams, none that grew big, and none once it is closed.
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

  auto manyTexts = pool->Take(16);  // big through its texts alone
  for (int i = 0; i < 3; ++i) manyTexts->NextText().assign(std::size_t{32} * 1024, 't');
  manyTexts.reset();
  EXPECT_EQ(pool->IdleCountForTesting(), kept - 2);

  auto held = pool->Take(16);
  pool->Close();
  EXPECT_EQ(pool->IdleCountForTesting(), 0u);
  held.reset();
  EXPECT_EQ(pool->IdleCountForTesting(), 0u);
  EXPECT_NE(pool->Take(16), nullptr);  // a closed pool still hands out streams, and keeps none
  EXPECT_EQ(pool->IdleCountForTesting(), 0u);
}

// Streams outlive the pool, closed or not, idle ones with it or not; each is usable to the end
// and freed with its last holder (the leak checker of the sanitizer builds sees to the rest).
TEST(StreamPoolTest, StreamsOutliveThePool) {
  struct Case {
    const char* name;
    bool close;
    bool idleStreams;
  };
  for (const Case& c :
       {Case{"closed, idle streams", true, true}, Case{"closed, no idle streams", true, false},
        Case{"open, idle streams", false, true}, Case{"open, no idle streams", false, false}}) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_unique<StreamPool>();
    if (c.idleStreams) {
      Exchange(*pool);
    }
    auto held = pool->Take(16);
    std::weak_ptr<ByteStream> watcher = held;
    auto copy = held;
    if (c.close) {
      pool->Close();
    }
    pool.reset();
    held->Write("after", 5);
    held.reset();
    EXPECT_EQ(copy->Size(), 5u);
    copy.reset();
    EXPECT_TRUE(watcher.expired());
    watcher.reset();  // the last trace of the pool
  }
}

// Each thread swaps its stream for one that another thread left behind, as a reply is read by
// another thread than the one that made it, and reads what that thread wrote into it.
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
        EXPECT_EQ(stream->Size(), 0u);
        const auto mark = static_cast<unsigned char>(i);
        stream->Write(&mark, 1);
        stream->Write("request", 7);
        std::shared_ptr<ByteStream> other;
        {
          const std::lock_guard<std::mutex> lock(mutex);
          other = std::exchange(left[static_cast<std::size_t>((t + i) % 4)], std::move(stream));
        }
        if (other) {
          ASSERT_EQ(other->Size(), 8u);
          other->Read(1);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(other->Read(7)), 7), "request");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  left.clear();
  EXPECT_LE(pool->IdleCountForTesting(), 8u);
}

// The pool goes while other threads let go of its last streams: whichever is last frees what they
// share, exactly once.
TEST(StreamPoolTest, ThePoolGoesWhileOtherThreadsLetGo) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 200; ++round) {
    auto pool = std::make_unique<StreamPool>();
    Exchange(*pool);  // idle streams for the pool to free as well
    std::vector<std::shared_ptr<ByteStream>> streams;
    streams.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) streams.push_back(pool->Take(16));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(
          [&go, stream = std::move(streams[static_cast<std::size_t>(t)])]() mutable {
            while (!go.load()) std::this_thread::yield();
            stream->Write("x", 1);
            stream.reset();
          });
    }
    go = true;
    pool.reset();
    for (std::thread& thread : threads) thread.join();
  }
}

// Once a connection's pool has carried a message, the next ones allocate nothing: not the
// streams, not their handles, not the texts read out of them.
TEST(StreamPoolTest, ASteadyFlowOfMessagesAllocatesNothing) {
  auto pool = std::make_shared<StreamPool>();
  Exchange(*pool);
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 100; ++i) Exchange(*pool);
            }),
            0);

  // A reply of many texts leaves enough of them for the usual ones.
  {
    const auto request = pool->Take(16);
    const auto reply = pool->Take(16);
    for (int i = 0; i < 20; ++i) reply->NextText() = "a text too long for the short-string room";
  }
  EXPECT_EQ(CountAllocations([&] { Exchange(*pool); }), 0);
}

// A pool that fails to make a new stream throws, and has counted nothing as handed out: once it
// is gone, nothing of it is left (the leak checker sees to that).
TEST(StreamPoolTest, AFailedTakeLeavesNothingBehind) {
  auto pool = std::make_unique<StreamPool>();
  failing = true;
  counting = true;
  EXPECT_THROW(pool->Take(16), std::bad_alloc);
  counting = false;
  failing = false;
  EXPECT_EQ(pool->IdleCountForTesting(), 0u);
  const auto stream = pool->Take(16);  // the pool still works
  EXPECT_NE(stream, nullptr);
  pool.reset();
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
