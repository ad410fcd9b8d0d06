// Parts of a server-side multipart copy: how large the parts are, how many there are, which byte
// range each one copies, and the small worker pool that copies them with a bounded number of
// part requests in flight.
//
// The arithmetic is pure and safe from any thread. runCopyParts runs the given task on worker
// threads of its own and joins every one of them before it returns, on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "src/errors/error.h"

namespace bf {

// Part size for objects up to kCopyLargeObject bytes inclusive, and for larger ones.
inline constexpr int64_t kCopySmallPartSize = 128LL * 1024 * 1024;
inline constexpr int64_t kCopyLargePartSize = 1024LL * 1024 * 1024;
inline constexpr int64_t kCopyLargeObject = 16LL * 1024 * 1024 * 1024;
// Part copies in flight at once.
inline constexpr int kCopyMaxInFlight = 9;

// The part size of a copy of `length` bytes: `smallPartSize` (production: 128 MiB) up to
// 16 GiB inclusive, 1 GiB above.
int64_t copyPartSize(int64_t length, int64_t smallPartSize = kCopySmallPartSize);
// Parts of a copy: length / partSize rounded up; 0 for an empty object.
int64_t copyPartCount(int64_t length, int64_t partSize);
// "bytes=<first>-<last>" of part `index` (from 0), both inclusive, the last part ending at the
// object's last byte.
std::string copyRangeText(int64_t index, int64_t partSize, int64_t length);

// Runs task(i) for every i in [0, parts) on at most `maxWorkers` threads, each worker taking the
// next index when it is done with its last one, so at most `maxWorkers` tasks run at once. After
// the first failure no further index is handed out; tasks already running finish. Returns the
// first failure, or none. A worker that cannot be started leaves the work to those already
// running; when not even one starts, the refusal is returned and no task has run.
Err runCopyParts(int64_t parts, int maxWorkers, const std::function<Err(int64_t)>& task);

}  // namespace bf
