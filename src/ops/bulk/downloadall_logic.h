// The pure pieces of the bulk download: reading list lines, the size and rounding rules of their
// offset and length fields, the number of workers, and the derivation (and refusal) of the cache
// path of one list entry.
//
// Everything here is a pure function except ListReader (one reader belongs to one thread at a
// time; the bulk download shares one under its lock) and getNumEntries (reads a file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/util/unique_fd.h"

namespace bf {

// The longest list line, without its line feed, that the reader accepts.
inline constexpr size_t kMaxListLine = 64 * 1024 - 1;
// The most workers a bulk download starts.
inline constexpr int64_t kMaxDownloadWorkers = 128;
// How often one line is tried again after an inode failure before it counts as failed.
inline constexpr int kMaxLineRetries = 3;

// a to the power b; b <= 0 gives 1. Saturates at the largest 64-bit value.
int64_t powOf(int64_t a, int64_t b);

// A size field ("10K", "2m", "7") as a byte count, rounded up to the next whole number of blocks
// past it (a value that is already whole gains one block); values below 1 unchanged.
int64_t Round(const config& c, std::string_view text, int64_t block);

// The block that offsets and lengths of list lines are rounded to.
int64_t listRoundingBlock(int64_t partSizeKib);

// The number of workers for `total` lines: at most downloadThreads and 128, halved while fewer
// than eight lines fall to each; never less than one.
int workerCount(int64_t downloadThreads, uint64_t total);

// The number of workers when each entry is one store request between helper runs (the lookup
// answered by the GET of the data): twice workerCount's, within the same bounds, so that one
// worker's round trip to the store overlaps another's helper processes rather than adding up
// with them. The halving keeps eight lines to each worker.
int overlappedWorkerCount(int64_t downloadThreads, uint64_t total);

// One list line, parsed.
struct ListLine {
  size_t fields = 0;
  int64_t offset = 0;
  int64_t length = 0;
  std::string name;
};
ListLine parseListLine(const config& c, std::string_view line);

// Undoes the escapes of the name-only list the bulk download makes itself ("%25", "%0A" and
// nothing else, so that a name holding "%41" stays as it is).
std::string decodeOwnListName(std::string_view name);

// The percent form of the list files for a name: "%" and line feed written as "%25" and "%0A",
// every other byte as it is (a name that holds neither stays unchanged). One name is then one
// line, and decodeOwnListName (or PercentDecode, for UTF-8 names) gives it back.
std::string encodeListName(std::string_view name);

// Where one entry goes in the cache.
struct EntryPaths {
  std::string filePath;    // the cache path
  std::string objectName;  // the name relative to the fileset, without bucket prefix
};

enum class EntryVerdict {
  kNothing,       // empty name: nothing to do, nothing counted
  kBadLength,     // the path is empty or names the fileset root (failed, code 1)
  kSkipped,       // ".", ".." or under a reserved directory: skipped without counting
  kOutside,       // the path lies outside the fileset or is not a safe name (failed, code 2)
  kNotCanonical,  // an empty, "." element or a leading "/" of a key: two names could reach one
                  // cache file (failed, code 2)
  kEntry,         // go on with the entry
};

// Derives the cache path of a list name under fsetPath (no trailing "/") and decides what to do
// with it. A name beginning with "/" is a full path that must lie under the fileset; any other
// name is relative to it. A name with ".." elements or a NUL byte never becomes an entry: names
// come from the bucket, and such a name could reach outside the fileset or name another file.
// Other control bytes (tab, carriage return, line feed) are legal in file names and kept. A name
// with an empty element ("a//b") or a "." element ("a/./b") is refused too: it leads to the same
// cache file as its canonical form, so two objects would share one file. With namesAreKeys (the
// list the download made from the bucket) a name beginning with "/" is such a key as well (an
// empty first element), not a full path.
EntryVerdict deriveEntry(std::string_view fsetPath, std::string_view name, EntryPaths* out,
                         bool namesAreKeys = false);

// The values of the entry a worker is on, which the store routines read as the request's
// -p, -o, -I, -offset, -length and -setetag: the worker hands them over in a record of their own
// (withEntry) rather than changing the record it shares.
struct EntryValues {
  std::string filePath;
  std::string objectName;
  int64_t parentInode = 0;
  int64_t dataOffset = 0;
  int64_t dataLength = 0;
  bool setetag = false;
};

// The record the store routines read for one entry: `fixed` with the entry's values in place.
config withEntry(const config& fixed, const EntryValues& e);

// A worker's fixed settings: the request's record with log settings of its own, whose request
// id is the worker number, and its own file slot in server mode (null otherwise), so that a file
// left there is flushed and closed after its entry and the descriptors of many entries never
// pile up in one slot.
config workerSettings(const config& c, uint32_t workerNumber, FileSlot* slot);

// The bulk download's own settings, worked out once from the request: the fileset path
// percent-decoded and without a trailing "/", -prefix and -bprefix ending with "/" when set.
config bulkSettings(const config& c);

// The record of the listing that fills the download's own list file at listPath.
config listingSettings(const config& bulk, const std::string& listPath);

// The parent directory of a path ("/a/b/c" gives "/a/b"; "/a" gives "/").
std::string parentDir(std::string_view path);

// True when the failure is one that a new try of the same line may cure (an inode that did not
// match or could not be read: exit statuses 236 and 1236). Pure; the caller waits.
bool isInodeRetryFailure(const Err& e);

// Reads lines of at most kMaxListLine bytes from a file, dropping the line feed. A caller's list
// may end its lines in CR LF, so a carriage return before the line feed is dropped too
// (kCallersList); the list the bulk download makes itself ends every line in a line feed alone,
// and a carriage return there is the last byte of a name (kOwnList). A longer line ends the
// reading.
class ListReader {
 public:
  enum class Result { kLine, kEnd, kTooLong, kError };
  enum class Form { kCallersList, kOwnList };

  explicit ListReader(UniqueFd fd, Form form = Form::kCallersList)
      : fd_(std::move(fd)), stripCarriageReturn_(form == Form::kCallersList) {}
  Result next(std::string* line);
  int error() const { return errno_; }

 private:
  bool fill();  // reads more bytes; false at end of file or on error

  UniqueFd fd_;
  const bool stripCarriageReturn_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool stopped_ = false;
  int errno_ = 0;
};

// The directories of a listing that are nothing but directories: every parent of a listed name
// ("a" and "a/b" for "a/b/c") that is not itself a listed name. Such a parent needs no lookup of
// its own: the listing already said that no object has its name and that objects lie under it.
// Fed in two passes over the same names: every name to addParentsOf, then every name to
// dropName. Memory: one entry per directory of the listing. Not safe for concurrent feeding; the
// finished set may be read from many threads.
class ListedDirectories {
 public:
  void addParentsOf(std::string_view name);
  void dropName(std::string_view name);
  bool onlyDirectory(const std::string& rel) const { return dirs_.count(rel) != 0; }
  size_t size() const { return dirs_.size(); }

 private:
  std::unordered_set<std::string> dirs_;
};

// The number of lines of c.listFile (up to a line longer than the limit); 0 when it cannot be
// opened.
uint64_t getNumEntries(const config& c);

}  // namespace bf
