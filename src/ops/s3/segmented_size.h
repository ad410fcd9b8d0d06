// The size of a segmented object, which its first block's object records in the "Zel-Size"
// metadata entry: read once here, with the debug lines every reader writes. No state; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "src/log/errorlog.h"
#include "src/platform/s3/s3_types.h"

namespace bf {

struct SegmentedSize {
  int64_t value = 0;   // 0 when the entry is missing; what the parse gives for no number
  bool number = true;  // false when the entry is there and is no decimal number
  std::string text;    // the entry as stored
};

// Reads the entry of `info` and writes "<who>: metadata: %v" with its text (nil when missing).
SegmentedSize readSegmentedSize(const ErrorLogInfo* log, const char* who, const ObjectInfo& info);

// The lines of a reader that goes on with the value: "<who>: error converting size: %v" for an
// entry that is no number, then "<who>: contentLength: %v".
void logSegmentedSize(const ErrorLogInfo* log, const char* who, const SegmentedSize& s);

}  // namespace bf
