// Cache entries without data for objects that stand for files, shared by the S3 and Azure forms
// of "head -nodeforge", "lookupts" and the bulk download: the entry-creation helper's file entry
// form with the object's size, link marker, ETag and stamp time.
//
// No state between calls; safe from many requests and bulk-download workers at once (each entry
// runs its own helper).
#pragma once

#include <cstdint>
#include <string>

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/util/timefmt.h"

namespace bf {

// The entry step of "head" -nodeforge: runs the helper's file entry form for c.filePath with the
// object's size, link marker, ETag (as received) and the stamp time of its Last-Modified time.
// Returns none or a BrevError "Unable to exec nodeforge".
Err headFileEntry(const config& c, bool symlink, int64_t size, const std::string& etag,
                  SysTime lastModified);

// What a lookup found out about an object that stands for a file.
struct LookedUpFile {
  int64_t size = 0;
  std::string etag;  // as received, quotes included
  SysTime lastModified{};
  bool symlink = false;  // the metadata carries the link marker
};

// The file case of a lookup: nothing runs when the cached file's recorded time and ETag already
// match (fileAttrMatch); otherwise the helper's file entry form creates or refreshes the entry
// ("-C" and the flag from its output when alreadyCached is given). who names the caller in the
// debug line ("<who>: cmd: ..."). Returns none or a BrevError "Unable to exec nodeforge".
Err lookupFileEntry(const config& c, const char* who, const LookedUpFile& f, bool isObjDir,
                    bool* alreadyCached);

}  // namespace bf
