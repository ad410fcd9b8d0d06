// Cache entries of the stand-in entry-creation helper on a plain Linux file system:
//
//  - file entries: sparse regular files of the object's size, with the modification time of
//    the stamp time and the ETag in a private "trusted." attribute; an entry that already holds
//    complete data for the same ETag (stamped after its data was written) is left as it is;
//    data recorded for a different ETag is dropped, a file with no recorded ETag keeps its
//    bytes (cut or extended to the size);
//  - directory entries, created with any missing parents;
//  - symbolic links;
//  - the stamp: ETag and modification time on an existing entry, which marks its data as
//    complete for that ETag.
//
// Single-threaded use (one helper run).
#pragma once

#include <cstdint>
#include <string>

#include "tools/common/standin.h"

namespace standin {

struct EntryRequest {
  std::string path;              // directory part joined with the last element
  int64_t size = 0;              // file entries
  std::string etag;              // file entries, directory entries with attributes, stamp
  int64_t mtimeSec = 0;          // from -m
  int64_t mtimeNsec = 0;         //
  bool hasTime = false;          // -m given
  bool linkPlaceholder = false;  // -l: the object is a symbolic link, data never complete
};

// Creates or refreshes a regular file entry. *cached: the entry already held complete data for
// the same ETag and size.
Status makeFileEntry(const EntryRequest& r, bool* cached);
// Creates a directory entry (and missing parents). With an ETag and time, records them too;
// *cached: the directory existed already with the same ETag.
Status makeDirEntry(const EntryRequest& r, bool* cached);
// Replaces whatever non-directory is at r.path with a symbolic link to target.
Status makeSymlink(const std::string& path, const std::string& target);
// Records ETag and modification time on an existing entry and marks its data complete.
Status stampEntry(const EntryRequest& r);

}  // namespace standin
