// The S3 "rename" and "upload-attrs" operations (one routine, told apart by c.operation).
//
// rename: the object follows a renamed cache file. It is copied to the new name inside the store
// (with the file's fresh metadata under -pmode 11, else with its own), its metadata object is
// moved along, the old object is deleted and the renamed file is stamped. In segmented mode the
// first-block objects ("0-" names) are renamed and the block objects of an earlier object under
// the new name are removed first.
//
// upload-attrs: the object is copied onto itself with the file's fresh metadata; a large
// attribute buffer is written to the metadata object, a stale metadata object is removed.
//
// Changes c.filePath and c.objectName as the operation goes (the stamping reads them). No state
// between calls; safe from many requests at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/request/config.h"

namespace bf {

Err rename(const config& c, S3Connection& conn);

}  // namespace bf
