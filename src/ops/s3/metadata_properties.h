// The S3 side of the metadata application shared by both stores (src/ops/common/metadata_entry.h):
// the log texts, the link target and the metadata object read from the request's session, and
// the S3 forms of the property and attribute steps.
//
// No state between calls; safe to run concurrently for different entries.
#pragma once

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/ops/common/metadata_entry.h"
#include "src/request/config.h"

namespace bf {

// Link target, owner, group, mode and times of c.filePath from the metadata map (lower-case
// names); ends with setFileAttrs and returns its result; a link entry it creates is
// stamped.
Err setFileProperties(const config& c, S3Connection& conn, meta::MetadataMap& m);

// ACL, or else the attribute buffer (from the map or from the metadata object), or else
// "clear-xattrs" (then added to the map), written to c.filePath through the helper.
Err setFileAttrs(const config& c, S3Connection& conn, meta::MetadataMap& m);

// The S3 side of the shared metadata application (texts, link target, metadata object), for
// the request's session. Used by one call at a time; keeps a reference to conn.
EntryStore s3EntryStore(S3Connection& conn);

}  // namespace bf
