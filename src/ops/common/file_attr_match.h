// The currency test of a cached file: whether the time and ETag the caching feature recorded for
// the file (-T and -E) still match the object's Last-Modified time and ETag. Used by the lookups
// and the metadata application before they (re)create an entry.
//
// Pure apart from its debug lines; safe from any thread.
#pragma once

#include <string>

#include "src/request/config.h"
#include "src/util/timefmt.h"

namespace bf {

// True when the cached file is current: -setetag is not set, the file's time (c.fileTimeSec in
// local RFC 3339) contains the object's stamp time without its "Z", and c.eTag contains the
// object's ETag or the word "none". localLastModified is the object's Last-Modified time after
// toLocalTime.
bool fileAttrMatch(const config& c, SysTime localLastModified, const std::string& objectETag);

}  // namespace bf
