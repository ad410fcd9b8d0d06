// The store-independent part of applying an object's metadata to its cache entry, shared by the
// S3 and Azure forms: creating the entry with size, ETag and time, setting extended attributes,
// creating a link entry, owner, group, mode, times, and the ACL or attribute buffer. What the
// forms do differently (reading a link's target, stamping a link, fetching the metadata object)
// and the texts of their log lines and messages come in an EntryStore.
//
// No state between calls; safe for different entries at once (each call runs its own helpers).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/ops/common/stamp_step.h"
#include "src/request/config.h"
#include "src/util/timefmt.h"

namespace bf {

// One store's side of the metadata application. The texts are Go-style formats.
struct EntryStore {
  // getobjmetats: per-entry debug line ("%v : %v", name and loggable value), or null for none.
  const char* metadataLine = nullptr;
  const char* tagforgeCmdLine = nullptr;   // "...: cmd: %v\n"
  const char* noExtAttrsLine = nullptr;    // "...: no ext attrs found, skipping tagforge\n"
  const char* propertiesHeader = nullptr;  // "\tsetFileProperties:"
  const char* timesSkippedLine = nullptr;  // "...: atime/mtime parsing error: %v / %v"
  bool logModeParse = false;               // "\t\t modeVal %v" and "\t\t mode %v"
  const char* attrsLine = nullptr;         // "... aclOk %v xattrOk %v xattrBufOk %v"
  const char* attrsFailure = nullptr;      // "...Unable to exec nodeforge to set ACL for file %v"

  // The whole content of the object, the target of a link entry. Returns the wrapped error.
  std::function<Err(const config& c, std::string* target)> readLinkTarget;
  // Stamps the link entry just created, t (t.linkJustMade is set). Returns the final error.
  std::function<Err(const config& c, const StampTarget& t)> stampLink;
  // The content of the metadata object; *missing when the store has none. Returns the wrapped
  // error.
  std::function<Err(const config& c, std::string* data, bool* missing)> fetchMetadataObject;
};

// An object as the store answered for it: names already in the S3 canonical form.
struct FoundObject {
  int64_t size = 0;
  std::string etag;
  SysTime lastModified{};
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The object exists and fileAttrMatch found the entry stale: createDirXattr with the object's
// size, ETag and stamp time, extended attributes from the metadata on `entryPath`, then the
// properties (relative to dirFd, as applyFileProperties sets them). Sets *alreadyCached (when
// given) for a link object, and *linkMade (when given) as applyFileProperties does.
Err applyFoundObject(const EntryStore& store, const config& c, const std::string& entryPath,
                     int dirFd, bool isObjDir, bool* alreadyCached, const FoundObject& obj,
                     bool* linkMade = nullptr);

// Link target, owner, group, mode and times of c.filePath from the map; ends with
// applyFileAttrs. Sets *linkMade (when given) after creating and stamping a link entry: the
// bulk download's worker then stamps its later entries too. Owner, mode and times are set on the
// entry itself (a link there is never followed), looked up in dirFd: either the directory that
// holds c.filePath, opened by the caller without links, so that a directory of the path swapped
// for a link cannot send the change elsewhere, or AT_FDCWD for c.filePath as it stands.
Err applyFileProperties(const EntryStore& store, const config& c, meta::MetadataMap& m, int dirFd,
                        bool* linkMade = nullptr);

// ACL, or else the attribute buffer (from the map or from the metadata object), or else
// "clear-xattrs" (then added to the map), written to c.filePath through the helper.
Err applyFileAttrs(const EntryStore& store, const config& c, meta::MetadataMap& m);

}  // namespace bf
