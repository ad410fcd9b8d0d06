// The checks of "upload -E" on both stores that decide whether a cached file still matches its
// object: the ETag the request names against the object's, and the file's metadata against the
// object's user metadata.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "src/fsside/metadata_schema.h"
#include "src/platform/object_types.h"
#include "src/request/config.h"

namespace bf {

// True when c.eTag and objectEtag are both non-empty and objectEtag contains c.eTag (the store's
// ETag comes in double quotes, the option's without).
bool fileEtagMatch(const config& c, const std::string& objectEtag);

// The two entry names that metadataMapsMatch skips (the times, in the store's name form).
struct MatchSkips {
  std::string_view first, second;
};

// Adds the file properties of `st` (the entry as the request read it, never a second look at the
// path) to *fileMap, then tells whether every entry of the file's map except the two skipped ones
// has a non-empty value equal to the object's entry of the same name in lower case. Entries only
// the object has do not count. who names the routine in the result line "<who>: match <result>".
bool metadataMapsMatch(const config& c, const struct stat& st, meta::MetadataMap* fileMap,
                       const Metadata& objectMeta, const MatchSkips& skip, std::string_view who);

}  // namespace bf
