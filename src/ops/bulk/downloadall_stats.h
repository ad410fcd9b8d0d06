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

// Counts one event (state 1 failed, 2 processed, 3 already cached, 0 worker finished) and prints
// progress every hundredth event and at each worker's end (at most once a second when output
// is not a terminal). A failure writes the worker's c.filePath to the failed-list file, in the
// percent form of the list files (encodeListName). Takes dliMutex.
void printDownloadStats(const config& c, parserwork& pw, int state, int code);

}  // namespace bf
