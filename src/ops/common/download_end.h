// The end of a download, the same for both stores: once the bytes are in the file that holds the
// data (the cached file itself, or with -rename a temporary file of the request's own making),
// that file is stamped through the one stamp step, the object's metadata are applied to it, and
// a temporary file is renamed over the cached file under the path's turn (and, with -setetag,
// the directory flushed, as the data were before the stamp); a temporary file that is not
// renamed into place is removed on every path.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>

#include "src/errors/error.h"
#include "src/fsside/entry_snapshot.h"
#include "src/ops/common/stamp_step.h"
#include "src/request/config.h"
#include "src/util/unique_fd.h"

namespace bf {

// Removes the temporary file at path (in dirFd) when it goes, unless it was released (renamed
// into place) or never armed. Only a file the request created itself is ever armed. It also
// holds a descriptor of the file (a duplicate of the locked one of createRenameTemp), so that
// the file stays locked, marked as a live download's, until it is renamed or removed, whoever
// else closes the file before.
class TempFileGuard {
 public:
  explicit TempFileGuard(int dirFd) : dirFd_(dirFd) {}
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  // lockedFd: a descriptor of the file whose lock is held (duplicated here); -1 for none.
  void arm(std::string path, int lockedFd = -1);
  void release() {
    path_.clear();
    lock_.reset();
  }

 private:
  const int dirFd_;
  std::string path_;
  UniqueFd lock_;
};

// What one download's end works on.
struct DownloadEnd {
  std::string dataPath;            // the file that holds the data
  int dirFd = AT_FDCWD;            // the directory that holds both names (resolved without links)
  bool moveIntoPlace = false;      // dataPath is a temporary file to be renamed over c.filePath
  bool turnHeld = false;           // the caller holds c.filePath's turn (an in-place download)
  EntrySnapshot written;           // the data file as the download left it
  const char* messagePrefix = "";  // starts the rename's failure message ("azDownload: ")
};

// The request's record for a step that acts on the file holding the downloaded data rather than
// on the cached file itself (the metadata application on a -rename download's temporary file):
// a copy whose filePath is dataPath, read-only like the record it is made from.
config onDataPath(const config& c, const std::string& dataPath);

// The request's record for a download that is stamped whatever the request's -setetag says (the
// bulk download's entries): a copy with setetag set.
config stampingRecord(const config& c);

// Stamps the data file (stamp: the store's stamp of StampTarget; turnHeld tells it not to take
// the path's turn: the caller holds it, or the path is a temporary name no other request knows),
// then applies
// the metadata (applyMetadata, when given, with the data file's path), then renames a temporary
// file into place under c.filePath's turn and releases the guard. Returns the first failure; the
// guard then removes the temporary file.
Err finishDownload(const config& c, const DownloadEnd& d,
                   const std::function<Err(const StampTarget&, bool turnHeld)>& stamp,
                   const std::function<Err(const std::string& dataPath)>& applyMetadata,
                   TempFileGuard* temp);

}  // namespace bf
