// OrderedMd5: the MD5 of one byte stream whose ranges are received by several threads at once
// and complete in any order, hashed in offset order as the bytes pass, without reading them
// back from where they were written.
//
// The stream is cut into ranges numbered 0, 1, ... in offset order; each range is received by
// one thread at a time (its worker), which hands its bytes over in order with add() and says
// when they are all there with complete(). The range whose turn it is (every earlier range
// hashed) is hashed by its own worker as its bytes arrive. A worker whose range is not yet next
// keeps a copy of its bytes; they are hashed by whichever worker makes that range's turn come
// (the one completing the range before it), or by the range's own worker once its turn has come.
// So the digest is updated by one thread at a time, always in offset order, and no byte is read
// twice from the file.
//
// Memory: a range is held only while it waits for its turn. admit() keeps workers from starting
// a range more than `window` ranges past the one being hashed, so the ranges in flight have
// distinct numbers modulo `window`: range i is held in slot i % window, one of `window` buffers
// that keep their memory from one range to the next (given `rangeBytes`, each is sized for a
// whole range before its first use). A download copies most of its bytes into them, and memory
// freed and taken again for every range costs page faults and unmappings that together take as
// long as the copies themselves (and grow the heap to twice the held bytes while a copy grows).
//
// Thread-safety: every member may be called from any thread. The turn moves only under the
// mutex, and only forwards; a worker reads it without the lock to see whether it has the turn
// (a stale answer only makes it hold a piece that it hashes at its next call). A range's slot is
// touched by its own worker until the range is complete, then by whoever has the turn; the digest
// only by the thread whose turn it is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/errors/error.h"
#include "src/util/md5.h"

namespace bf {

class OrderedMd5 {
 public:
  // `ranges` ranges follow the bytes already given to `lead` (the stream's start, hashed by the
  // caller before the ranges were handed out). window >= 1. rangeBytes: the length of the
  // longest range when known (0: the slots grow as bytes come).
  OrderedMd5(Md5 lead, size_t ranges, size_t window, size_t rangeBytes = 0);
  OrderedMd5(const OrderedMd5&) = delete;
  OrderedMd5& operator=(const OrderedMd5&) = delete;

  // Waits until range i may be started (fewer than `window` ranges from the one being hashed);
  // false when the stream was abandoned meanwhile. A range's bytes are added only after its
  // admit() returned true, or when fewer than `window` ranges exist.
  bool admit(size_t i);
  // The next n bytes of range i, hashed now when it is range i's turn, else copied and held.
  // Fails only when the memory for the copy is refused. Takes no lock.
  Err add(size_t i, const char* data, size_t n);
  // Range i has all its bytes. When its turn has come, hashes what it held and then every
  // completed range after it, up to the first one still being received.
  void complete(size_t i);
  // Ends the stream early (a worker failed): waiting workers are released, held copies freed.
  void abandon();
  // The digest of the lead and every range, once every range is complete; nullopt before that
  // or after abandon(). Call once, after every worker is done.
  std::optional<Md5Digest> finish();

 private:
  // Hashes range i's held bytes and empties its slot, keeping the slot's memory (the caller has
  // the turn).
  void hashHeld(size_t i);

  std::mutex mu_;
  std::condition_variable turnMoved_;
  Md5 md5_;  // used only by the thread whose turn it is
  const size_t window_;
  const size_t rangeBytes_;
  std::vector<std::string> slots_;  // window_ of them: bytes received before a range's turn
  std::vector<bool> complete_;      // per range, under mu_
  std::atomic<size_t> turn_{0};     // the first range not yet hashed in full; moves under mu_
  std::atomic<bool> abandoned_{false};
};

}  // namespace bf
