// What an upload (S3 or Azure) is about, gathered before anything is sent: the entry as read at
// the start (its snapshot: every value the object gets comes from it), its metadata so far and a
// large attribute buffer; and the steps both uploads take around their unchanged-data check.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/fsside/entry_snapshot.h"
#include "src/fsside/metadata_schema.h"
#include "src/request/config.h"

namespace bf {

struct UploadSubject {
  EntrySnapshot entry;
  bool isLink = false;
  bool isDir = false;
  meta::MetadataMap md;
  std::optional<std::string> largeBuffer;  // attribute buffer for the metadata object
};

// Whether the upload carries the file's attributes and properties (-tagforge or -acl).
bool wantsAttributes(const config& c);

// Takes the entry's snapshot without following a final link (failure: the error line
// "<who>: lstat failed: ..." and the BrevError "Unable to exec stat on filepath <path>"), marks a
// link with linkMarker = "true", and collects the attributes of anything but a link when
// -tagforge or -acl is given. The attribute helpers read by path, so the path must still name
// the snapshot's entry once they ran (else a BrevError wrapping the FileChangedError).
Err gatherUploadSubject(const config& c, std::string_view who, const char* linkMarker,
                        UploadSubject* s);

// The steps before a full upload: the file properties of the snapshot when -tagforge or -acl is
// given (with the verbose line of the metadata's size), then the inode check of -O.
Err prepareFullUpload(const config& c, UploadSubject* s);

}  // namespace bf
