/*
 * Parses the size recorded in an object's metadata and keeps its text and parse flag, so a later
 * logging step can report a bad entry.
 */
#include "src/ops/s3/segmented_size.h"

#include "src/fsside/metadata_schema.h"
#include "src/ops/common/dir_entries.h"

namespace bf {

SegmentedSize readSegmentedSize(const ErrorLogInfo* log, const char* who, const ObjectInfo& info) {
  SegmentedSize s;
  auto it = info.metadata.find(meta::kCanonSize);
  if (it == info.metadata.end()) {
    Debuglog(log, std::string(who) + ": metadata: %v \n", nullptr);
    // The default number stays true, so logSegmentedSize reports no conversion error for a missing
    // entry.
    return s;
  }
  Debuglog(log, std::string(who) + ": metadata: %v \n", it->second);
  s.text = it->second;
  s.value = parseSignedDecimal(s.text, &s.number);
  return s;
}

void logSegmentedSize(const ErrorLogInfo* log, const char* who, const SegmentedSize& s) {
  if (!s.number) Debuglog(log, std::string(who) + ": error converting size: %v", s.text);
  // Runs after a failed conversion too, with whatever value the parse returned.
  Debuglog(log, std::string(who) + ": contentLength: %v ", s.value);
}

}  // namespace bf
