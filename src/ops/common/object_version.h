// One version of an object as either store describes it (a HeadObject or GetObject answer of S3,
// the properties or download answers of an Azure blob): what a transfer is pinned to and what a
// stamp names.
//
// Plain values; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/object_types.h"
#include "src/util/timefmt.h"

namespace bf {

struct ObjectVersion {
  std::string etag;   // as the store sent it, quotes included
  int64_t size = -1;  // the object's whole length; -1 when the answer did not state it
  std::optional<SysTime> lastModified;
  Metadata metadata;
  // Encrypted with a key of the store's or the caller's (S3 SSE-KMS, SSE-C): the ETag is then
  // no digest of the bytes, only a name of the version.
  bool encrypted = false;
};

// Whether two ETags name the same version: equal once the surrounding double quotes are taken
// off, the case of letters aside (stores differ in both). An empty ETag names no version.
bool sameVersionEtag(std::string_view a, std::string_view b);

}  // namespace bf
