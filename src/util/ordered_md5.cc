#include "src/util/ordered_md5.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace bf {

OrderedMd5::OrderedMd5(Md5 lead, size_t ranges, size_t window, size_t rangeBytes)
    : md5_(lead),
      window_(window > 0 ? window : 1),
      rangeBytes_(rangeBytes),
      slots_(std::min(window_, ranges)),
      complete_(ranges, false) {}

bool OrderedMd5::admit(size_t i) {
  std::unique_lock<std::mutex> g(mu_);
  turnMoved_.wait(g, [&] { return abandoned_ || i < turn_ + window_; });
  return !abandoned_;
}

Err OrderedMd5::add(size_t i, const char* data, size_t n) {
  if (abandoned_.load(std::memory_order_acquire)) return nullptr;
  // Once the turn is range i's it stays so until this thread completes the range, and the
  // thread that moved it here was done with the digest.
  if (turn_.load(std::memory_order_acquire) != i) {
    std::string& held = slots_[i % window_];
    try {
      if (held.capacity() < rangeBytes_) held.reserve(rangeBytes_);
      held.append(data, n);
    } catch (const std::bad_alloc&) {
      return newError("no memory to hold " + std::to_string(n) + " bytes for the digest");
    } catch (const std::length_error&) {
      return newError("no memory to hold " + std::to_string(n) + " bytes for the digest");
    }
    return nullptr;
  }
  hashHeld(i);
  md5_.update(data, n);
  return nullptr;
}

void OrderedMd5::complete(size_t i) {
  std::unique_lock<std::mutex> g(mu_);
  complete_[i] = true;
  if (abandoned_ || i != turn_) return;
  for (;;) {
    // The range whose turn it is has all its bytes and no other thread touches it.
    const size_t current = turn_;
    g.unlock();
    hashHeld(current);
    g.lock();
    turn_.store(current + 1, std::memory_order_release);
    turnMoved_.notify_all();
    if (abandoned_ || current + 1 >= complete_.size() || !complete_[current + 1]) return;
  }
}

void OrderedMd5::abandon() {
  std::lock_guard<std::mutex> g(mu_);
  abandoned_ = true;
  turnMoved_.notify_all();
}

std::optional<Md5Digest> OrderedMd5::finish() {
  std::lock_guard<std::mutex> g(mu_);
  if (abandoned_ || turn_ != complete_.size()) return std::nullopt;
  return md5_.finish();
}

void OrderedMd5::hashHeld(size_t i) {
  std::string& held = slots_[i % window_];
  if (held.empty()) return;
  md5_.update(held.data(), held.size());
  held.clear();
}

}  // namespace bf
