// The object version a download is pinned to, as both store clients use it.
//
// A download that fetches an object in several requests (parts, ranges, resumed bodies) must
// write the bytes of one version only. Its requests carry If-Match with the pinned ETag, but a
// store may ignore that condition on ranged reads, so every answer is compared with the pinned
// version before any of its bytes is written: the ETag, the object's size (the total of its
// Content-Range, or the length of a whole answer) and Last-Modified. An answer that disagrees is
// refused with a VersionChangedError that names the answer's version, so that the caller can
// start the transfer again from that version (at most kMaxVersionRestarts times) instead of
// mixing two of them.
//
// parseContentRange and versionDifference are pure functions; VersionPin is safe to use from the
// threads of one transfer at once; VersionChangedError is immutable.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/platform/object_version.h"

namespace bf {

// How many times one download starts again after an answer of another version, before it fails.
inline constexpr int kMaxVersionRestarts = 3;

// The Content-Range of a 206 answer: "bytes FIRST-LAST/TOTAL", TOTAL "*" when the store does not
// know it. Parsed strictly: decimal numbers without signs or blanks, FIRST <= LAST, and
// LAST < TOTAL when TOTAL is known; nullopt for anything else (also for "bytes */TOTAL", which
// describes no bytes).
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
  std::optional<int64_t> total;
  int64_t length() const { return last - first + 1; }
};
std::optional<ContentRange> parseContentRange(std::string_view text);

// "ETag \"abc\", 300 bytes, Last-Modified Mon, 02 Jan 2006 15:04:05 GMT" (the parts known).
std::string describeVersion(const ObjectVersion& v);

// What makes `answer` another version than `pinned`, for a message; empty when they agree. The
// ETags are compared without their quotes (and a weak "W/" mark) and without regard to case;
// the size and Last-Modified only when both state them.
std::string versionDifference(const ObjectVersion& pinned, const ObjectVersion& answer);

// An answer of another version than the one the transfer is pinned to.
class VersionChangedError : public Error {
 public:
  VersionChangedError(ObjectVersion pinned, ObjectVersion answer, std::string difference)
      : pinned_(std::move(pinned)), answer_(std::move(answer)), diff_(std::move(difference)) {}
  std::string text() const override;
  const ObjectVersion& pinned() const { return pinned_; }
  // The version the refused answer described: the one to start again from.
  const ObjectVersion& answer() const { return answer_; }

 private:
  ObjectVersion pinned_;
  ObjectVersion answer_;
  std::string diff_;
};

// The version of one transfer: unpinned until its first answer is admitted (or pinned from the
// start, for a transfer that starts again from a known version); every answer after that must
// agree with it. A size or Last-Modified the pinned answer did not state is taken from the
// first later answer that states it.
class VersionPin {
 public:
  VersionPin() = default;
  // Pinned from the start to a known version; unpinned when start is empty.
  explicit VersionPin(std::optional<ObjectVersion> start)
      : set_(start.has_value()), v_(std::move(start).value_or(ObjectVersion{})) {}
  VersionPin(const VersionPin&) = delete;
  VersionPin& operator=(const VersionPin&) = delete;

  // Pins the answer's version, or checks it against the pinned one: null when it agrees, else a
  // VersionChangedError (and the pin stays as it was).
  Err admit(const ObjectVersion& answer);

  bool pinned() const;
  // The pinned version (empty fields before one is pinned).
  ObjectVersion version() const;
  // The pinned ETag for If-Match; empty while unpinned.
  std::string etag() const;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  ObjectVersion v_;
};

}  // namespace bf
