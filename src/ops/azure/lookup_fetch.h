// The bulk download's entry step on Azure in one request: the Get Blob that fetches a blob's
// data also answers its lookup. The entry is created from the answer's headers exactly as
// "lookupts" (or, with -P, "getobjmetats") creates it from a Get Blob Properties answer, with
// the same helper commands and log lines, and the body, pinned to that answer's version, is
// written and stamped only when the entry needs data; otherwise it is dropped. A failed Get Blob
// is taken as the lookup's failed properties request (a missing blob goes on to the directory
// test).
//
// No state between calls; safe from many bulk-download workers at once.
#pragma once

#include <functional>
#include <string>

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

// azLookupAndDownload serves the entries canLookUpFromDownload (ops/common/one_request_entry.h)
// accepts, as on S3.
// Looks c.objectName up (or applies its metadata with -P) and, when wantData and the entry then
// is a regular file that is not already cached, downloads the data into it (the file's last
// element in dirFd); the download stamps the file (-setetag) whatever the request says.
// *downloaded tells whether data were written and stamped, *linkMade (with -P) whether a link
// entry was made and stamped. entryMade (when set) runs after the lookup's helper and before any
// byte is written; its failure fails the entry.
Err azLookupAndDownload(const config& c, AzureConnection& conn, const std::string& entryPath,
                        int dirFd, bool wantData, bool* alreadyCached, bool* downloaded,
                        bool* linkMade, const std::function<Err()>& entryMade);

}  // namespace bf
