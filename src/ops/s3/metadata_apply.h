// Application of an S3 object's metadata to its cache entry, in one step: the entry is created
// (file, directory or symbolic link) through the entry-creation helper, user metadata that the
// program does not interpret become extended attributes of the entry, and the metadata an upload
// wrote restore owner, group, mode, times, link target, ACL and attribute buffer.
//
// Runs for the operation word "getobjmetats", after a download with -acl and -P, and for every
// entry of a bulk download with -P.
//
// No state between calls: the metadata map and every buffer belong to one call. Safe to run
// concurrently for different entries (each call runs its own helper processes and store
// requests); one config record is used by one call at a time.
#pragma once

#include <string>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/platform/s3/s3_types.h"
#include "src/request/config.h"

namespace bf {

// Finds the object c.objectName (or, when it is missing, a directory under it), creates the
// entry for c.filePath, sets the extended attributes on `entryPath` and applies the properties;
// owner, mode and times relative to dirFd, the directory of c.filePath that the caller opened
// without links (AT_FDCWD: c.filePath as it stands).
// `alreadyCached` is the caller's already-cached flag, or null when the caller has none (only
// the bulk download passes one): it is set when the entry's data needs no download. `answer`,
// when given, is the store's answer for the object that the caller already holds (a download's
// GET): its ETag, time, size and metadata are applied instead of asking the store again, so that
// data and metadata come from one version. Returns none or one TransferError. Sets *linkMade
// (when given) when it creates and stamps a symbolic link.
Err getobjmetats(const config& c, S3Connection& conn, const std::string& entryPath, int dirFd,
                 bool* alreadyCached, const ObjectInfo* answer = nullptr, bool* linkMade = nullptr);

// The dispatch routine of the operation word: getobjmetats for c.filePath without a flag.
// getobjmetats from an answer the caller already has for the object (a GET's headers, with
// contentLength the object's whole size, or its failure in answerErr) instead of a HeadObject.
// linkTarget (optional): the answer's whole body, the target of a link object, taken instead of
// fetching it again.
Err getobjmetatsFromAnswer(const config& c, S3Connection& conn, const std::string& entryPath,
                           int dirFd, bool* alreadyCached, const Err& answerErr,
                           const ObjectInfo& answer, const std::string* linkTarget = nullptr,
                           bool* linkMade = nullptr);

Err getobjmetatsRequest(const config& c, S3Connection& conn);

}  // namespace bf
