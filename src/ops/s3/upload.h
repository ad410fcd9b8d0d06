// The S3 "upload" operation: one cached file, symbolic link or directory becomes the object
// c.objectName, with the file's metadata; afterwards the cached file is stamped with the new
// ETag and time. With -E the store is asked first whether the object still has that ETag: then
// nothing is sent when the metadata is unchanged too, or only the metadata is rewritten by a
// copy of the object onto itself. A large attribute buffer goes to the metadata object after the
// object.
//
// The bytes sent are exactly the bytes read: a file that changes size (or is rewritten) while it
// is read fails the request with a BrevError instead of being stored or stamped.
//
// In server mode the opened file is handed to the request's file slot, which the request server
// closes after the answer line. No state between calls; safe from many requests at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/platform/s3/s3_types.h"
#include "src/request/config.h"

namespace bf {

Err upload(const config& c, S3Connection& conn);

// Adds the file properties of `st` (the entry as read) to *fileMap, then tells whether every
// entry of the file's map except the two times has a non-empty value equal to the object's entry
// of the same name in lower case. Entries only the object has do not count.
bool fileMetaDataMatch(const config& c, const struct stat& st, meta::MetadataMap* fileMap,
                       const Metadata& objectMeta);

}  // namespace bf
