// The temporary files of downloads that write beside the cached file and rename into place
// (-rename), for both stores: which names are such files of one cached file, the lock that marks
// a file as its live download's own, and the removal of what dead downloads left.
//
// A temporary file is named "<dir>/.<name>.<time>.<node>.<pid>.<n>" (downloadTempName) and created
// exclusively. Its download holds an exclusive flock on it from its creation until it is renamed
// into place or removed, so a temporary file of this cached file that can be locked belongs to a
// process that is gone (killed, SIGTERM, a request server that quit mid-request): the kernel
// drops a dead process's locks with its descriptors. The next download of the same file removes
// such files; a locked one is never touched.
//
// Only files that match the exact name pattern for the cached file, are regular files with one
// link, belong to this process's user and are found in the directory without following a link
// are ever opened, locked or removed.
//
// A whole download's temporary file also carries a record of the object version and the bytes it
// holds (PartialRecord, PartialProgress); a dead download's file with a record is kept and reused
// by the next download of the same version, which fetches only the missing bytes.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/log/errorlog.h"
#include "src/platform/object_version.h"
#include "src/util/md5.h"
#include "src/util/unique_fd.h"

namespace bf {

// Whether entry (a name in a directory) is a temporary name that downloadTempName makes for a
// cached file whose last element is base: ".", base, ".", an RFC 3339 UTC time at whole seconds
// ("2027-01-04T16:12:09Z"), ".", this node's tag (nodeTag: another node's files are never taken
// for dead ones), ".", a process id, ".", a counter (both decimal, no sign).
bool isDownloadTempNameOf(std::string_view entry, std::string_view base);

// Most directory entries one clean-up reads: in a larger directory the rest is not looked at
// (a later request reads the same first entries; a leftover beyond them stays).
inline constexpr int64_t kMaxTempScanEntries = 1 << 17;

// The record of which bytes of which object version a temporary file holds, kept on the file
// itself (an extended attribute that only this program's temporary files carry), so that a
// download killed mid-way and run again fetches only what is missing. done: the bytes from 0 up
// to done are in the file and were flushed to stable storage before the record said so. The
// record is taken off before the file is stamped and renamed into place: a cached file never
// carries it.
struct PartialRecord {
  std::string etag;          // as the store sent it
  int64_t size = -1;         // the object's whole size
  std::string lastModified;  // the Last-Modified text as the store sent it
  int64_t done = 0;
};
inline constexpr char kPartialRecordAttr[] = "user.blobferry.partial";

std::string formatPartialRecord(const PartialRecord& r);
// False for anything that is not a record of the form formatPartialRecord makes, with a size of
// at least 0, done between 0 and size and no line break in the texts.
bool parsePartialRecord(std::string_view text, PartialRecord* out);

// Whether r is a record of the version (etag, size, Last-Modified text) of a non-empty object:
// the dead download's file may then be taken over.
inline bool recordNamesVersion(const PartialRecord& r, std::string_view etag, int64_t size,
                               std::string_view lastModified) {
  return sameVersionEtag(etag, r.etag) && size == r.size && lastModified == r.lastModified &&
         r.size > 0;
}

// Where a download that takes over the file of record r goes on: after the recorded bytes, at
// most at the last byte (so that the answer that continues it still states the version).
inline int64_t resumePointOf(const PartialRecord& r) { return std::min(r.done, r.size - 1); }

// A dead download's temporary file kept for reuse by removeDeadDownloadTemps: open read-write and
// locked (the lock goes with fd), at name (in the same directory), with its record.
struct ResumableTemp {
  UniqueFd fd;
  std::string name;
  PartialRecord record;
};

// Tracks the bytes a transfer has put into a temporary file (from start on; the bytes before
// start are in the file already) and keeps the file's record in step: whenever the run of bytes
// from 0 grows past a block boundary, the file is flushed (fdatasync) and then the record
// rewritten. Writes are reported by any thread; one flush at a time runs, and a report that
// finds one running leaves the record to a later one. A file system without extended attributes
// just gets no record. Set the version before the first report; setting it again (a transfer
// that starts again) forgets what was counted and takes the record off before it returns.
class PartialProgress {
 public:
  // fd is duplicated: the caller may close its own.
  PartialProgress(int fd, int64_t blockSize, int64_t start);
  void setVersion(const std::string& etag, int64_t size, const std::string& lastModified);
  // The bytes [off, off + n) of the object are in the file.
  void written(int64_t off, int64_t n);
  // The transfer is complete: the record is taken off (before the stamp and the rename). Returns
  // the PathError of a record that could not be removed.
  Err finish(const std::string& path);

 private:
  void record(int64_t prefix);

  UniqueFd fd_;
  const int64_t blockSize_;
  const int64_t start_;
  std::mutex mu_;  // guards everything below but fd_
  PartialRecord rec_;
  bool versionSet_ = false;
  bool off_ = false;                   // the file system took no record: stop trying
  int64_t prefix_;                     // bytes from 0 known to be in the file
  int64_t recorded_;                   // what the record says
  std::map<int64_t, int64_t> beyond_;  // written runs past prefix_: start -> end
  std::mutex flushMu_;                 // one flush and record at a time
};

// The MD5 of the whole file at path (in dirFd as nameInDir takes it), read without following a
// link. False when it cannot be opened or read.
bool md5OfFile(int dirFd, const std::string& path, Md5Digest* out);

// Adds the bytes [off, off + n) of the open file fd to md5. False when they cannot all be read.
bool hashFileRange(int fd, int64_t off, int64_t n, Md5* md5);

// Takes the exclusive flock of a temporary file this request just created (fd, at name in
// dirFd) and checks that the name still names it: a clean-up of another request may have taken
// the file in the moment between its creation and the lock, and removed it. Returns none when
// the file is locked and in place; else the error, with the name removed when it still named
// the file (nothing of the request's making stays behind).
Err lockCreatedTemp(int dirFd, const std::string& name, int fd);

// Removes the temporary files of dead downloads of the cached file filePath from its directory
// (dirFd as nameInDir takes it: the directory that holds the file, or AT_FDCWD for the path
// itself). Each candidate is opened without following a link and locked without waiting; a file
// whose lock is held (a live download) is left alone. Returns the number removed; failures to
// read the directory or to remove a file are written to the log, never returned: the download
// goes on either way.
//
// With keep, the dead file with a readable record and the most bytes done is kept instead of
// removed, open and locked in *keep (keep->fd is not valid when there is none). The caller
// reuses it (adoptResumableTemp) or drops it (dropResumableTemp).
int removeDeadDownloadTemps(int dirFd, const std::string& filePath, const ErrorLogInfo* log,
                            ResumableTemp* keep = nullptr);

// Moves the kept file to newName (a fresh temporary name of this request, never replacing
// anything) and checks that newName names it; on failure the kept file is dropped.
Err adoptResumableTemp(int dirFd, const std::string& filePath, ResumableTemp* keep,
                       const std::string& newName);

// Removes the kept file (still locked) and closes it: its record is of another version.
void dropResumableTemp(int dirFd, const std::string& filePath, ResumableTemp* keep);

}  // namespace bf
