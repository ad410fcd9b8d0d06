// Whether object bodies are checked end to end: Content-MD5 sent with every uploaded body, the
// store's ETag or Content-MD5 compared with the digest of the bytes sent or received. On by
// default; BLOBFERRY_CONTENT_CHECKS=off turns it off for a store whose ETags are not digests
// (an environment setting, so the option set stays the file system's). Read once per process;
// thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace bf {

// "on" or unset: true; "off": false; any other text: nullopt (the caller refuses it).
std::optional<bool> parseContentChecks(const char* value);

// The process's setting; an unreadable value counts as on (checks are never dropped by a typo).
bool contentChecksOn();

}  // namespace bf
