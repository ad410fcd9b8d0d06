// What an upload (S3 or Azure) is about, gathered before anything is sent: the entry's status
// and kind, its metadata so far and a large attribute buffer; and the steps both uploads take
// around their unchanged-data check.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/request/config.h"

namespace bf {

struct UploadSubject {
  struct stat st {};
  bool isLink = false;
  bool isDir = false;
  meta::MetadataMap md;
  std::optional<std::string> largeBuffer;  // attribute buffer for the metadata object
};

// Reads the entry's status without following a final link (failure: the error line
// "<who>: lstat failed: ..." and the BrevError "Unable to exec stat on filepath <path>"), marks a
// link with linkMarker = "true", and collects the attributes of anything but a link when
// -tagforge or -acl is given.
Err gatherUploadSubject(const config& c, std::string_view who, const char* linkMarker,
                        UploadSubject* s);

// The steps before a full upload: the file properties when -tagforge or -acl is given (with the
// verbose line of the metadata's size), then the inode check of -O.
Err prepareFullUpload(const config& c, UploadSubject* s);

}  // namespace bf
