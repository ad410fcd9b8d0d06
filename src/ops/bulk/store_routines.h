// The routines of one store that the bulk download works through. Dispatch builds one table per
// store (S3 or Azure) and hands it to downloadall, so that the bulk download itself names no
// store.
//
// A table of plain function pointers: constant, safe to share between the download's workers.
#pragma once

#include <functional>
#include <string>

#include "src/connections/connection_handle.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

struct StoreRoutines {
  // Checks that the bucket (container) can be reached before anything else happens.
  Err (*bucketLookup)(const config& c, RequestConnection& conn) = nullptr;
  // Lists the bucket, names only, into the file at c.filePath (the "listv2" operation).
  Err (*listing)(const config& c, RequestConnection& conn) = nullptr;
  // Creates the cache entry of c.objectName without data ("lookupts"); sets *alreadyCached when
  // the entry's data needs no download.
  Err (*lookup)(const config& c, RequestConnection& conn, bool* alreadyCached) = nullptr;
  // Creates the entry and applies the object's metadata to it ("getobjmetats", for -P), with the
  // extended attributes set on entryPath, and owner, mode and times set by the last element of
  // c.filePath in dirFd, the directory the caller resolved without links; sets *alreadyCached as
  // lookup does, and *linkMade when it made and stamped a link entry.
  Err (*applyMetadata)(const config& c, RequestConnection& conn, const std::string& entryPath,
                       int dirFd, bool* alreadyCached, bool* linkMade) = nullptr;
  // Downloads c.objectName into c.filePath ("download"), the file opened by its last element in
  // dirFd, the directory of c.filePath that the caller resolved without links.
  Err (*download)(const config& c, RequestConnection& conn, int dirFd) = nullptr;
  // lookup (or applyMetadata with -P) and download in one request per object: the GET of the
  // data answers the lookup (see lookup_fetch.h), for the entries canLookUpFromDownload accepts.
  // Downloads only when wantData and the entry needs data; *downloaded tells whether it did.
  // Null for a store without this form: then lookup and download run one after the other.
  bool (*canLookUpFromDownload)(const config& c) = nullptr;
  Err (*lookupAndDownload)(const config& c, RequestConnection& conn, const std::string& entryPath,
                           int dirFd, bool wantData, bool* alreadyCached, bool* downloaded,
                           bool* linkMade, const std::function<Err()>& entryMade) = nullptr;
};

}  // namespace bf
