// The Azure form of "lookupts": decides whether a blob name stands for a file (a blob of that
// name) or a directory (a name under which blobs lie) and creates the matching cache entry
// without data through the entry-creation helper, as the S3 lookup does.
//
// Differences from the S3 form: the size is always the blob's Content-Length; a zero-length blob
// whose name ends with "/" (a directory marker) counts as missing; any failure of the blob's
// properties, and of the directory listing under -D, leads on to the next test instead of ending
// the lookup; directory entries are made by createDir.
//
// No state between calls; safe from many requests and bulk-download workers at once.
#pragma once

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/platform/azure/blob_types.h"
#include "src/request/config.h"

namespace bf {

// Looks the request's blob up and creates its entry. alreadyCached is the caller's flag or null
// (only the bulk download passes one), handled as by lookupts. A name that is neither file nor
// directory is a non-critical error; its exit status is that of the failure it wraps (the
// listing's, else the properties request's: the not-found status for a missing blob).
Err azLookupts(const config& c, AzureConnection& conn, bool* alreadyCached);

// azLookupts of c.objectName (not in segmented mode, without -D) when the blob's properties came
// with another request's answer (a download's first answer) or its failure, answerErr: the same
// entry, helper command and log lines as when the properties request answered so.
Err azLookuptsFromAnswer(const config& c, AzureConnection& conn, const Err& answerErr,
                         const azure::BlobProperties& answer, bool* alreadyCached);

// The dispatched form: azLookupts without an already-cached flag.
Err azLookuptsRequest(const config& c, AzureConnection& conn);

}  // namespace bf
