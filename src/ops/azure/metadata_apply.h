// Application of a blob's metadata to its cache entry: the Azure form of getobjmetats. The
// entry is created (file, directory or symbolic link) through the entry-creation helper, user
// metadata the program does not interpret become extended attributes, and the metadata an
// upload wrote restore owner, group, mode, times, link target, ACL and attribute buffer.
//
// Azure returns metadata names in lower case with "_" where the uploader had "-"; every name is
// brought back to the S3 form ("zel_uid" -> "Zel-Uid") before it is classified, so both stores
// share one set of rules.
//
// No state between calls; safe for different entries at once. One config record is used by one
// call at a time.
#pragma once

#include <string>

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/platform/azure/blob_types.h"
#include "src/request/config.h"

namespace bf {

// Finds the blob c.objectName (or, when it is missing, a directory under it), creates the entry
// for c.filePath, sets the extended attributes on `path` and applies the properties; owner, mode
// and times relative to dirFd, the directory of c.filePath that the caller opened without links
// (AT_FDCWD: c.filePath as it stands).
// `alreadyCached` is the caller's already-cached flag, or null: it is set when the entry's data
// needs no download. `answer`, when given, is the blob's version that the caller already holds
// (a download's answer): its ETag, time, length and metadata are applied instead of asking the
// service again, so that data and metadata come from one version. Sets *linkMade (when given)
// when it creates and stamps a symbolic link.
Err azGetobjmetats(const config& c, AzureConnection& conn, const std::string& path, int dirFd,
                   bool* alreadyCached, const azure::BlobProperties* answer = nullptr,
                   bool* linkMade = nullptr);

// azGetobjmetats when the blob's properties came with another request's answer (a download's
// first answer) or its failure, answerErr: the same entry, helper commands and log lines as when
// the properties request answered so. linkTarget (optional): the body of a link blob, read with
// that answer, so that its target needs no request of its own.
Err azGetobjmetatsFromAnswer(const config& c, AzureConnection& conn, const std::string& path,
                             int dirFd, bool* alreadyCached, const Err& answerErr,
                             const azure::BlobProperties& answer, const std::string* linkTarget,
                             bool* linkMade = nullptr);

// The dispatch routine of "getobjmetats" with -az: azGetobjmetats for c.filePath.
Err azGetobjmetatsRequest(const config& c, AzureConnection& conn);

// Link target, owner, group, mode and times of c.filePath from the metadata map (lower-case
// S3-form names); ends with azSetFileAttrs; a link entry it creates is stamped.
Err azSetFileProperties(const config& c, AzureConnection& conn, meta::MetadataMap& m);

// ACL, or else the attribute buffer (from the map or from the metadata blob), or else
// "clear-xattrs" (then added to the map), written to c.filePath through the helper.
Err azSetFileAttrs(const config& c, AzureConnection& conn, meta::MetadataMap& m);

}  // namespace bf
