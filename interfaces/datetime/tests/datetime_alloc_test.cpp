// DateTime's allocations, counted by replacing the global operator new and delete of this test
// program: exactly one per fresh or copied value, none for moves and field access, and a copy
// assignment that fails to allocate leaves its target as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "datetime/datetime.hpp"

namespace {

// Counting is switched on for one thread at a time, around the statement under test, so that
// GoogleTest's own allocations are not counted.
thread_local bool counting = false;
std::atomic<long> allocations{0};
std::atomic<long> deallocations{0};
// The number of counted allocations still allowed before operator new throws; -1: no limit.
std::atomic<long> allowed{-1};

void* Allocate(std::size_t size) {
  if (counting) {
    if (allowed.load() == 0) throw std::bad_alloc();
    if (allowed.load() > 0) --allowed;
    ++allocations;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void Deallocate(void* memory) {
  if (memory == nullptr) return;
  if (counting) ++deallocations;
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* memory) noexcept {
  Deallocate(memory);
}
void operator delete[](void* memory) noexcept {
  Deallocate(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  Deallocate(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  Deallocate(memory);
}

namespace {

using kov::iface::datetime::DateTime;

struct Counts {
  long allocations;
  long deallocations;
};

// Runs `statement` with counting on; `allow` limits how many allocations may succeed. A template,
// not a std::function, so that passing the statement allocates nothing of its own.
template <class Statement>
Counts Count(const Statement& statement, long allow = -1) {
  allocations = 0;
  deallocations = 0;
  allowed = allow;
  counting = true;
  try {
    statement();
  } catch (...) {
    counting = false;
    allowed = -1;
    throw;
  }
  counting = false;
  allowed = -1;
  return {allocations.load(), deallocations.load()};
}

struct AllocationCase {
  const char* name;
  std::function<void(DateTime& holding, DateTime& other, DateTime& empty)> statement;
  long allocations;
  long deallocations;
};

TEST(DateTimeAllocTest, AllocationsPerOperation) {
  const std::vector<AllocationCase> cases = {
      {"default constructor",
       [](DateTime&, DateTime&, DateTime&) {
         DateTime value;
         (void)value;
       },
       1, 1},
      {"six-value constructor",
       [](DateTime&, DateTime&, DateTime&) {
         DateTime value(2024, 3, 7, 9, 5, 0);
         (void)value;
       },
       1, 1},
      // The copies below are the statements whose allocations are counted.
      // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
      {"copy construction", [](DateTime& h, DateTime&, DateTime&) { DateTime copy(h); }, 1, 1},
      {"copy assignment", [](DateTime& h, DateTime& o, DateTime&) { o = h; }, 1, 1},
      {"copy assignment into empty", [](DateTime& h, DateTime&, DateTime& e) { e = h; }, 1, 0},
      // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
      {"copy construction of empty", [](DateTime&, DateTime&, DateTime& e) { DateTime copy(e); }, 0,
       0},
      {"copy assignment of empty", [](DateTime&, DateTime& o, DateTime& e) { o = e; }, 0, 1},
      {"self copy assignment",
       [](DateTime& h, DateTime&, DateTime&) {
         DateTime& alias = h;
         h = alias;
       },
       0, 0},
      {"move construction", [](DateTime& h, DateTime&, DateTime&) { DateTime moved(std::move(h)); },
       0, 1},
      {"move assignment", [](DateTime& h, DateTime& o, DateTime&) { o = std::move(h); }, 0, 1},
      {"move into empty", [](DateTime& h, DateTime&, DateTime& e) { e = std::move(h); }, 0, 0},
      {"self move assignment",
       [](DateTime& h, DateTime&, DateTime&) {
         DateTime& alias = h;
         h = std::move(alias);
       },
       0, 0},
      {"accessors",
       [](DateTime& h, DateTime&, DateTime&) {
         volatile int sum =
             h.getYear() + h.getMonth() + h.getDay() + h.getHour() + h.getMinute() + h.getSecond();
         (void)sum;
       },
       0, 0},
      {"mutators",
       [](DateTime& h, DateTime&, DateTime&) {
         h.setYear(1);
         h.setMonth(2);
         h.setDay(3);
         h.setHour(4);
         h.setMinute(5);
         h.setSecond(6);
       },
       0, 0},
      {"comparisons",
       [](DateTime& h, DateTime& o, DateTime&) {
         volatile bool any =
             h.equals(o) || h.lessThan(o) || h == o || h != o || h < o || h > o || h <= o || h >= o;
         (void)any;
       },
       0, 0},
  };
  for (const AllocationCase& c : cases) {
    DateTime holding(2024, 3, 7, 9, 5, 0);
    DateTime other(1, 1, 1, 1, 1, 1);
    DateTime empty;
    DateTime taker(std::move(empty));
    // `empty` is moved from on purpose: the cases run on an empty object too.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    const Counts counts = Count([&] { c.statement(holding, other, empty); });
    EXPECT_EQ(counts.allocations, c.allocations) << c.name;
    EXPECT_EQ(counts.deallocations, c.deallocations) << c.name;
  }
}

TEST(DateTimeAllocTest, DestructionReleasesTheOneAllocation) {
  auto* value = new DateTime(1, 2, 3, 4, 5, 6);
  const Counts counts = Count([&] { delete value; });
  EXPECT_EQ(counts.deallocations, 2);  // the DateTime itself and its implementation
  EXPECT_EQ(counts.allocations, 0);
}

struct ThrowCase {
  const char* name;
  std::function<void()> statement;
};

TEST(DateTimeAllocTest, AllocationFailureRaisesBadAlloc) {
  const DateTime source(2024, 3, 7, 9, 5, 0);
  const std::vector<ThrowCase> cases = {
      {"default constructor", [] { DateTime value; }},
      {"six-value constructor", [] { DateTime value(1, 2, 3, 4, 5, 6); }},
      // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what must throw
      {"copy construction", [&] { DateTime copy(source); }},
  };
  for (const ThrowCase& c : cases) {
    EXPECT_THROW(Count(c.statement, 0), std::bad_alloc) << c.name;
  }
}

TEST(DateTimeAllocTest, FailedCopyAssignmentKeepsTheTarget) {
  const DateTime source(2024, 3, 7, 9, 5, 0);
  DateTime target(1, 2, 3, 4, 5, 6);
  EXPECT_THROW(Count([&] { target = source; }, 0), std::bad_alloc);
  EXPECT_EQ(target, DateTime(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(target.getSecond(), 6);
  // And it still works as a value afterwards.
  target = source;
  EXPECT_EQ(target, source);
}

}  // namespace
