// The Azure "rename" and "upload-attrs" operations (one routine, told apart by c.operation).
//
// rename: the blob follows a renamed cache file. Azure has no rename, so the blob is copied to
// the new name (with the file's fresh metadata under -pmode 11, else keeping its own), the copy
// is awaited, and only a copy that reached "success" lets the old blob be deleted; the metadata
// blob is moved the same way and the renamed file is stamped. The copy and the deletion are
// pinned to the ETag that the blob's properties showed first, so a blob replaced in between
// fails the rename and stays.
//
// upload-attrs: the blob is copied onto itself with the file's fresh metadata (pinned the same
// way); a large attribute buffer is written to the metadata blob, a stale metadata blob is
// removed.
//
// Changes c.filePath and c.objectName as the operation goes (the stamping reads them). No state
// between calls; safe from many requests at once.
#pragma once

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err azRename(const config& c, AzureConnection& conn);

}  // namespace bf
