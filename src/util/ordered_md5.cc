#include "src/util/ordered_md5.h"

#include <new>

namespace bf {

OrderedMd5::OrderedMd5(Md5 lead, size_t ranges, size_t window)
    : md5_(lead), ranges_(ranges), window_(window > 0 ? window : 1) {}

bool OrderedMd5::admit(size_t i) {
  std::unique_lock<std::mutex> g(mu_);
  turnMoved_.wait(g, [&] { return abandoned_ || i < turn_ + window_; });
  return !abandoned_;
}

Err OrderedMd5::add(size_t i, const char* data, size_t n) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (abandoned_) return nullptr;
    if (i != turn_) {
      try {
        ranges_[i].held.append(data, n);
      } catch (const std::bad_alloc&) {
        return newError("no memory to hold " + std::to_string(n) + " bytes for the digest");
      }
      return nullptr;
    }
  }
  // Range i's turn: it stays so until its worker (this thread) completes it.
  hashHeld(i);
  md5_.update(data, n);
  return nullptr;
}

void OrderedMd5::complete(size_t i) {
  std::unique_lock<std::mutex> g(mu_);
  ranges_[i].complete = true;
  if (abandoned_ || i != turn_) return;
  for (;;) {
    // The range whose turn it is has all its bytes and no other thread touches it.
    const size_t current = turn_;
    g.unlock();
    hashHeld(current);
    g.lock();
    ++turn_;
    turnMoved_.notify_all();
    if (abandoned_ || turn_ >= ranges_.size() || !ranges_[turn_].complete) return;
  }
}

void OrderedMd5::abandon() {
  std::lock_guard<std::mutex> g(mu_);
  abandoned_ = true;
  turnMoved_.notify_all();
}

std::optional<Md5Digest> OrderedMd5::finish() {
  std::lock_guard<std::mutex> g(mu_);
  if (abandoned_ || turn_ != ranges_.size()) return std::nullopt;
  return md5_.finish();
}

void OrderedMd5::hashHeld(size_t i) {
  std::string& held = ranges_[i].held;
  if (held.empty()) return;
  md5_.update(held.data(), held.size());
  std::string().swap(held);
}

}  // namespace bf
