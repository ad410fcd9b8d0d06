// Creation of cache entries without data through the entry-creation helper: a directory entry
// (createDir) and a file or directory entry carrying size, time and ETag (createDirXattr). Used by
// the metadata application, the lookups and the bulk download.
//
// The already-cached flag is owned by the caller and passed by pointer; null means none (only the
// bulk download passes one). No state between calls; safe from many threads for different
// entries (each call runs its own helper process).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/platform/proc/run.h"
#include "src/request/config.h"

namespace bf {

// The directory entry command for c.filePath ("-H" when cachedHint): shared by createDir and
// the directory case of lookupts, which log it differently.
RunRequest dirEntryRequest(const config& c, bool isObjDir, bool cachedHint);

// Runs the directory entry form for c.filePath ("-H" when alreadyCached is not null). Returns the
// run error unwrapped, or none; the caller wraps it ("Unable to exec nodeforge") and sets the
// flag after a success. The flag itself is not touched here.
Err createDir(const config& c, bool isObjDir, bool* alreadyCached);

// createDir wrapped as the lookups and the metadata application report it: a failure is the
// BrevError "Unable to exec nodeforge"; after a success the already-cached flag, when passed, is
// set.
Err directoryEntry(const config& c, bool isObjDir, bool* alreadyCached);

// Runs the file (or, with isObjDir, directory) entry form with attributes for c.filePath. When
// alreadyCached is not null it is cleared, "-C" is passed and the helper's output decides whether
// it is set again. timeText is a stamp time; etag is passed on unaltered. Returns none or a
// BrevError "Unable to exec nodeforge".
Err createDirXattr(const config& c, bool isObjDir, bool* alreadyCached, int64_t size,
                   const std::string& etag, const std::string& timeText);

// A signed decimal 64-bit number with an optional sign, read the way the size and cached-bits
// texts are read: *ok tells whether the whole text parsed; a text that is not a number gives 0,
// one out of range the largest or smallest 64-bit value.
int64_t parseSignedDecimal(std::string_view text, bool* ok);

}  // namespace bf
