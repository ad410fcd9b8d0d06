// The state the workers of one bulk download share (the list reader, the failed-list file and
// the counters) and the counting of entry outcomes with its progress output.
//
// One BulkShared belongs to one bulk download; its workers reach it through their parserwork.
// Everything but totalData, fsetFd and paths is read and written only under dliMutex; totalData
// is added to atomically without the lock, fsetFd is only read by the workers, and paths has
// its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "src/ops/bulk/downloadall_logic.h"
#include "src/ops/bulk/path_claims.h"
#include "src/request/config.h"
#include "src/util/unique_fd.h"

namespace bf {

// Where the progress lines go and how often. On a terminal every print overwrites the last
// (carriage return); anywhere else (a pipe, a file, the server's standard error) a print is a
// whole line, at most one a second, so that a log of a long download stays readable.
struct ProgressSink {
  bool terminal = false;
  std::chrono::steady_clock::time_point lastLine{};
  std::string lastText;  // the last line printed, so the closing print does not repeat it
};

struct BulkShared {
  std::mutex dliMutex;
  ListReader* scanner = nullptr;
  bool ownList = false;  // the list was made by this download (names percent-encoded)
  UniqueFd failedFP;     // the failed-list file, or invalid
  std::atomic<uint64_t> totalData{0};
  int fsetFd = -1;   // the fileset's root directory, open for the whole run
  PathClaims paths;  // paths being worked on, directories made (its own lock)
  // With a list this download made: its directories that are no object (read only by workers).
  const ListedDirectories* onlyDirs = nullptr;
  uint64_t total = 0;
  uint64_t processed = 0;
  uint64_t alreadyCached = 0;
  uint64_t failed = 0;
  int32_t printStats = 0;
  ProgressSink sink;
};

struct parserwork {
  BulkShared* shared = nullptr;
  uint32_t thrNum = 0;
};

// The progress line for the current counts, ending in "\r" (terminal) or "\n".
std::string progressLine(const BulkShared& s, bool terminal);

// Prints the current progress unconditionally, as a whole line (the last print of a run that
// does not go to a terminal). Needs dliMutex or a moment without workers.
void printFinalProgress(BulkShared& s);

// What one entry of the bulk download came to (the event's number, logged as its code), and the
// counter it adds to (its state):
//   code  event                state
//   1     kEmptyPath           failed      the derived path is empty, or as long as the fileset
//                                          path or one longer
//   2     kOutsideFileset      failed      the path is not inside the fileset
//   3     kParentWalkFailed    failed      a step of the parent walk failed, not tried again
//   4     kWalkedDirectory     processed   a directory entry completed by the parent walk
//   5     kParentUnreadable    failed      the entry's parent cannot be examined after the walk
//   6     kParentWithoutInode  failed      the parent's status has no inode number
//   7     kEntryFailed         failed      lookup, metadata or download failed, not tried again
//   8     kAlreadyCached       cached      no data transfer was needed
//   9     kDownloaded          processed   data downloaded, or metadata applied
//   10    kNoMoreLines         finished    the worker found no more lines
//   11    kDirectoryLookedUp   processed   a directory entry looked up
enum class BulkEvent : int {
  kEmptyPath = 1,
  kOutsideFileset = 2,
  kParentWalkFailed = 3,
  kWalkedDirectory = 4,
  kParentUnreadable = 5,
  kParentWithoutInode = 6,
  kEntryFailed = 7,
  kAlreadyCached = 8,
  kDownloaded = 9,
  kNoMoreLines = 10,
  kDirectoryLookedUp = 11,
};
enum class BulkState : int { kFinished = 0, kFailed = 1, kProcessed = 2, kAlreadyCached = 3 };

// The counter an event adds to (the table above).
BulkState stateOf(BulkEvent e);

// Counts one event and prints progress every hundredth event and at each worker's end (at most
// once a second when output is not a terminal). A failure writes the worker's c.filePath to the
// failed-list file, in the percent form of the list files (encodeListName). Takes dliMutex.
void printDownloadStats(const config& c, parserwork& pw, BulkEvent e);

}  // namespace bf
