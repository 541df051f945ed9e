#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/threadsafety.hpp"
#include "os/bytesource.hpp"
#include "vorq/bytestream.hpp"
#include "wire/frame.hpp"

// The calls in flight of one client connection, as a table of slots: what lets callers that share
// a connection hand each other their replies without a lock round trip. A caller takes a slot,
// whose index and generation make its request id, and waits on the slot's word; whichever thread
// takes a reply off the connection (the reader) finds the slot by the reply's id at once, fills
// it and marks it done with one exchange. A caller that spins sees that store; only one that went
// to sleep is woken, which is the one system call of the path.
//
// The table lives in this process's memory, never in a mapping the peer can write: what the peer
// sends is only the reply's id, read once and checked against the slot's index and generation.
namespace kov::proglibs::vorq::detail {

class CallSlots {
 public:
  // A table for up to `most` calls at once (the connection's limit of pending calls); slots are
  // made in blocks as calls need them, not all up front.
  explicit CallSlots(std::size_t most);
  ~CallSlots();
  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  // Takes a free slot for a call: its request id (never 0), or 0 when `most` calls are in flight
  // (or overdue). `unsent`: the call's request is not written yet, and until Sent the reader's
  // role is offered to other callers only (one that is still writing could not take it up, and a
  // write that waits for room in a ring may wait for the very replies nobody would then read).
  // Its reply, or the break, reach it all the same.
  std::uint32_t Take(bool unsent = false);
  // The request of a call taken `unsent` is written: the call may be offered the role.
  void Sent(std::uint32_t id);

  // What became of a reply handed to Deliver.
  enum class Delivered : std::uint8_t {
    ToCaller,  // its caller has it (and was woken if it slept)
    Late,      // no call waits for it: the late reply of a call that timed out, or a stray one,
               // which is dropped (an overdue call's slot is free again)
    Unknown,   // an id no slot of this table ever gave out: the peer broke the protocol
  };
  // From the thread that took the reply off the connection.
  Delivered Deliver(std::uint32_t id, FrameKind kind, std::shared_ptr<ByteStream> reply);

  // What the caller of `id` waited for.
  enum class Waited : std::uint8_t {
    Done,     // its reply is there: Finish takes it
    Role,     // another caller handed it the reader's role (OfferRole): it reads, then waits again
    Broken,   // the connection broke (BreakAll)
    Timeout,  // the deadline passed: the caller marks the call overdue or gives the slot back
  };
  // Spins up to `spin` on the slot, then sleeps until it changes or the deadline passes.
  Waited Await(std::uint32_t id, const Deadline& deadline, std::chrono::nanoseconds spin);
  // How a caller spins on its slot's word before it sleeps: returns once the word no longer holds
  // `seen`, or when spinning is not worth it any more (the carrier's rule: the peer is not
  // working, the spin is long enough). It may return at once.
  using Spin = std::function<void(const std::atomic<std::uint32_t>& word, std::uint32_t seen)>;
  // Await, spinning by `spin`'s rule.
  Waited Await(std::uint32_t id, const Deadline& deadline, const Spin& spin);
  // Whether the slot's state changed from waiting (for a caller that also holds the reader's
  // role and spins on the connection and its slot in turn).
  bool Settled(std::uint32_t id) const;
  // Whether the call has come to an end its caller must see (its reply, or the break), whatever
  // role offers it holds: what a caller in the reader's role reads until.
  bool Answered(std::uint32_t id) const;

  // The caller's reply (after Done), and its slot back.
  FrameKind Finish(std::uint32_t id, std::shared_ptr<ByteStream>& reply);
  // A call that timed out: its slot stays taken, and its id unused, until its late reply
  // arrives. False when the reply came meanwhile (Await then says Done at once).
  bool MarkOverdue(std::uint32_t id);
  // A call that ends without a reply it will wait for (broken, or not sent): its slot back.
  void Release(std::uint32_t id);
  // An overdue call given up on, whose late reply will then be dropped as a stray one: its slot
  // back. False when the slot is not that call's overdue one any more (its late reply came).
  bool Forget(std::uint32_t id);

  // Hands the reader's role to a waiting caller, waking it if it sleeps: false when none waits.
  bool OfferRole();
  // Marks every waiting call broken and wakes the sleepers. Later calls of Take still work: the
  // session refuses them by its own closed state.
  void BreakAll();

 private:
  struct Slot;
  struct Block;
  Slot* Find(std::uint32_t id) const;
  Slot& At(std::size_t index) const;
  std::uint32_t IdOf(std::size_t index, std::uint32_t generation) const;
  // Await's steps: spins while the slot waits, up to `spin`; sleeps on the slot (on Linux on its
  // word, elsewhere on its stripe) from the word `waiting` on until the slot changes or the
  // deadline passes.
  static void SpinOn(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                     std::chrono::nanoseconds spin);
  void Sleep(Slot& slot, std::uint32_t waiting, const Deadline& deadline);
  void Wake(Slot& slot);

  const std::size_t most_;
  const unsigned indexBits_;
  // The blocks as the callers find them (made once, never moved), and their owners.
  std::vector<std::atomic<Block*>> blocks_;
  std::atomic<std::size_t> made_{0};  // slots made so far
  std::atomic<std::size_t> used_{0};  // one past the highest slot ever taken
  common::Mutex growMutex_;
  std::vector<std::unique_ptr<Block>> owned_ GUARDED_BY(growMutex_);
#ifndef __linux__
  // Where a sleeper cannot sleep on its slot's word: the conditions the sleepers share.
  struct Stripe;
  Stripe& StripeOf(const Slot& slot) const;
  std::unique_ptr<Stripe[]> stripes_;
#endif
};

}  // namespace kov::proglibs::vorq::detail
