// Part arithmetic of the managed transfers. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

// Largest part count of one multipart upload and the smallest part other than the last.
inline constexpr int64_t kMaxUploadPartsLimit = 10000;
inline constexpr int64_t kMinMultipartPartSize = 5 * 1024 * 1024;

struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
  int64_t length() const { return last - first + 1; }
};

// "bytes=first-last".
std::string rangeHeader(int64_t first, int64_t last);
// "bytes=first-" when last < 0.
std::string rangeHeaderOpen(int64_t first, int64_t last);

// The first byte of a Content-Range "bytes a-b/total" (or of a Range's bounds after "bytes ").
// An answer's whole Content-Range is read by parseContentRange (src/platform/version_pin.h).
std::optional<int64_t> contentRangeFirst(std::string_view contentRange);

// Parts of a whole download after the first: [partSize, 2*partSize, ...) up to total, each
// exactly partSize long except a shorter last one.
std::vector<ByteRange> downloadParts(int64_t total, int64_t partSize);

// Upload part size: the requested size, raised to at least the multipart minimum, and raised
// further so that size / partSize stays below maxParts (size / maxParts + 1).
int64_t uploadPartSize(int64_t size, int64_t partSize, int64_t maxParts);
// Number of parts of an upload of size bytes (at least 1: an empty body is one part).
int64_t uploadPartCount(int64_t size, int64_t partSize);

}  // namespace bf

namespace bf {

// The Range that asks for what is still missing after `delivered` bytes of a GET sent with
// `range` ("" for the whole object, "bytes=a-b" or "bytes=a-"). nullopt when the range has
// another form (suffix or several ranges), which cannot be resumed.
std::optional<std::string> resumeRange(std::string_view range, int64_t delivered);

}  // namespace bf
