// One version of an object as either store describes it (an S3 HeadObject or GetObject answer,
// an Azure blob's properties or download answers): what a download is pinned to, what a copy is
// checked against and what a stamp names.
//
// Plain values and pure functions; copy freely, use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/object_types.h"
#include "src/util/timefmt.h"

namespace bf {

struct ObjectVersion {
  std::string etag;          // as sent, quotes included; empty when the answer had none
  int64_t size = -1;         // the whole object's size; -1 when the answer does not state it
  std::string lastModified;  // the Last-Modified header as sent; empty when absent
  std::optional<SysTime> lastModifiedTime;  // the same as a time, when it could be read
  Metadata metadata;                        // user metadata, when the answer carried it
};

// Whether two ETags name the same version: equal once the surrounding double quotes (and a weak
// "W/" mark) are taken off, the case of letters aside, as stores differ in both.
bool sameVersionEtag(std::string_view a, std::string_view b);

}  // namespace bf
