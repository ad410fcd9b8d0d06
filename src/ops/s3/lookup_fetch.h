// The bulk download's entry step in one request: the GET that fetches an object's data also
// answers its lookup. The entry is created from the answer's headers exactly as "lookupts" (or,
// with -P, "getobjmetats") creates it from a HeadObject answer, the same helper command and log
// lines, and the body, pinned to that answer's version, is written and stamped only when the
// entry needs data; otherwise the answer is cut short. A failed GET is taken as the lookup's
// failed HeadObject (a 404 goes on to the directory test).
//
// No state between calls; safe from many bulk-download workers at once.
#pragma once

#include <functional>
#include <string>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

// lookupAndDownload serves the entries canLookUpFromDownload (ops/common/one_request_entry.h)
// accepts.
// Looks c.objectName up (or applies its metadata with -P) and, when wantData and the entry then
// is a regular file that is not already cached, downloads the data into it (the file's last
// element in dirFd, as downloadInDir); the download is stamped as with -setetag (the caller sets
// its -setetag after a download, as after any). *downloaded tells whether data were written and
// stamped, *linkMade whether the metadata application made and stamped a link entry. entryMade
// (when set) runs after the lookup's helper and before any byte is written; its failure fails the
// entry (the caller's check that the directory the helper was given is still the one dirFd holds).
Err lookupAndDownload(const config& c, S3Connection& conn, const std::string& entryPath, int dirFd,
                      bool wantData, bool* alreadyCached, bool* downloaded, bool* linkMade,
                      const std::function<Err()>& entryMade);

}  // namespace bf
