// The Azure "copy" operation: a server-side copy of blob c.objectName onto c.targetObjectName in
// the container c.bucketName, keeping the source's metadata, awaited until the service reports
// it complete (copy_wait.h). The metadata blob is not copied.
//
// Also the copy step that the Azure rename shares: start a copy and await it.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <optional>
#include <string>

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/platform/azure/blob_types.h"
#include "src/request/config.h"

namespace bf {

Err azCopyObjects(const config& c, AzureConnection& conn);

// Starts a copy of blob `source` onto blob `target` in c.bucketName with `metadata` (empty: the
// copy keeps the source's). `pinned`, when not null, is the source's properties as the caller
// read them: the copy is pinned to that version by its ETag and its Last-Modified, and the
// service refuses it (412) when the source has changed since. Returns the client's error as it
// is; *start receives the answer.
Err azStartCopy(const config& c, AzureConnection& conn, const std::string& source,
                const azure::BlobProperties* pinned, const std::string& target,
                const azure::Metadata& metadata, azure::CopyStart* start);

// The Last-Modified of properties as a time condition: none when the answer had none.
std::optional<SysTime> azLastModifiedOf(const azure::BlobProperties& props);

// Awaits a started copy onto `target`, bounded by the request's time-out settings. Returns the
// properties request's error or the wait's CopyNotDoneError as it is.
Err azAwaitCopy(const config& c, AzureConnection& conn, const std::string& target,
                const azure::CopyStart& start);

}  // namespace bf
