/*
 * Keeps a transfer on one object version and reads the Content-Range of partial answers. The first
 * answer admitted to a VersionPin sets the version, and later ones go through versionDifference,
 * whose non-empty text becomes the reason in a VersionChangedError. The pin's state is read and
 * changed under its mutex, so concurrent requests of one transfer can share it.
 */
#include "src/platform/version_pin.h"

#include <charconv>

namespace bf {
namespace {

// A decimal number without sign or blanks, up to `stop` (or the end); advances p past it.
bool takeNumber(std::string_view* p, char stop, int64_t* out) {
  // A stop of '\0' means the number must fill the rest of the text.
  const size_t end = stop == '\0' ? p->size() : p->find(stop);
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view digits = p->substr(0, end);
  // from_chars would accept a leading minus for a signed type, so the first character is checked
  // separately.
  if (digits.front() < '0' || digits.front() > '9') return false;
  auto [q, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // Trailing characters, as in "12a", and values beyond int64_t both fail here.
  if (ec != std::errc() || q != digits.data() + digits.size()) return false;
  // The separator goes too, so the next call starts at its number. On failure *p does not move.
  p->remove_prefix(stop == '\0' ? end : end + 1);
  return true;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
  static constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  ContentRange r;
  // "bytes 0-99/300" gives first 0, then last 99, and leaves "300" for the total.
  if (!takeNumber(&text, '-', &r.first) || !takeNumber(&text, '/', &r.last)) return std::nullopt;
  if (r.first > r.last) return std::nullopt;
  if (text == "*") return r;
  int64_t total = 0;
  // Positions count from 0, so the last byte of 100 is 99, and "bytes 0-100/100" is refused.
  if (!takeNumber(&text, '\0', &total) || r.last >= total) return std::nullopt;
  r.total = total;
  return r;
}

std::string describeVersion(const ObjectVersion& v) {
  std::string out = "ETag " + (v.etag.empty() ? std::string("(none)") : v.etag);
  if (v.size >= 0) out += ", " + std::to_string(v.size) + " bytes";
  if (!v.lastModified.empty()) out += ", Last-Modified " + v.lastModified;
  return out;
}

std::string versionDifference(const ObjectVersion& pinned, const ObjectVersion& answer) {
  if (!sameVersionEtag(pinned.etag, answer.etag)) {
    return "ETag " + (answer.etag.empty() ? std::string("(none)") : answer.etag) + " instead of " +
           (pinned.etag.empty() ? std::string("(none)") : pinned.etag);
  }
  // A negative size means unknown, while 0 is a real size and differs from 5. Only the first
  // difference found is reported, in the order ETag, size, Last-Modified.
  if (pinned.size >= 0 && answer.size >= 0 && pinned.size != answer.size) {
    return "size " + std::to_string(answer.size) + " instead of " + std::to_string(pinned.size);
  }
  if (!pinned.lastModified.empty() && !answer.lastModified.empty() &&
      pinned.lastModified != answer.lastModified) {
    return "Last-Modified " + quoted(answer.lastModified) + " instead of " +
           quoted(pinned.lastModified);
  }
  return {};
}

std::string VersionChangedError::text() const {
  return "the object changed during the download: an answer has " + diff_ + " (" +
         describeVersion(answer_) + "; the download began with " + describeVersion(pinned_) + ")";
}

Err VersionPin::admit(const ObjectVersion& answer) {
  std::lock_guard<std::mutex> g(mu_);
  // Checking and pinning happen under one lock, so when two first answers race, one pins and the
  // other is compared with it.
  if (!set_) {
    set_ = true;
    v_ = answer;
    return nullptr;
  }
  std::string diff = versionDifference(v_, answer);
  if (!diff.empty()) return std::make_shared<VersionChangedError>(v_, answer, std::move(diff));
  // Gaps are filled only after the answer agreed. If the pin had no size and this answer says 300,
  // a later answer of 400 is refused.
  if (v_.size < 0) v_.size = answer.size;
  if (v_.lastModified.empty()) v_.lastModified = answer.lastModified;
  return nullptr;
}

bool VersionPin::pinned() const {
  std::lock_guard<std::mutex> g(mu_);
  return set_;
}

// Returns a copy made under the lock, since admit may still fill in fields from another thread.
ObjectVersion VersionPin::version() const {
  std::lock_guard<std::mutex> g(mu_);
  return v_;
}

std::string VersionPin::etag() const {
  std::lock_guard<std::mutex> g(mu_);
  return v_.etag;
}

}  // namespace bf
