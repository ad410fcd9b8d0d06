/*
 * Turns the outcome of each bulk-download entry into a counter, a failed-list line where needed,
 * and a progress line now and then. An event is first mapped to a state, which picks at most one
 * counter. Counting, the failed-list write and the print happen under one hold of the shared lock,
 * so the entry counts in successive lines never go backwards. The last printed text is kept for
 * the closing print to compare with.
 */
#include "src/ops/bulk/downloadall_stats.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "src/errors/system_errors.h"
#include "src/log/errorlog.h"
#include "src/log/report_output.h"
#include "src/util/gofmt.h"
#include "src/util/write_all.h"

namespace bf {
namespace {

// One line per failed entry: its path in the percent form of the list files, so that a name
// with a line feed stays one line (and a path without "%" or line feed is written as it is).
void writeFailedEntry(const config& c, BulkShared& s) {
  if (!s.failedFP.valid()) return;
  const std::string line = encodeListName(c.filePath) + "\n";
  if (int err = writeAll(s.failedFP.get(), line)) {
    Errorlog(c.elogInfo.get(), "Unable to write to the failed file list: %v", errnoText(err));
  }
}

}  // namespace

std::string progressLine(const BulkShared& s, bool terminal) {
  std::string line = Sprintf("       %10d       %10d     %10d            %10d                 %10d",
                             s.processed, s.total, s.failed, s.alreadyCached, s.totalData.load());
  line += terminal ? '\r' : '\n';
  return line;
}

void printFinalProgress(BulkShared& s) {
  std::string line = progressLine(s, false);
  // Text kept from a terminal print ends in "\r", so it never equals this line and the counts are
  // printed again.
  if (line != s.sink.lastText) writeReportBlock(line);
}

BulkState stateOf(BulkEvent e) {
  switch (e) {
    case BulkEvent::kEmptyPath:
    case BulkEvent::kOutsideFileset:
    case BulkEvent::kParentWalkFailed:
    case BulkEvent::kParentUnreadable:
    case BulkEvent::kParentWithoutInode:
    case BulkEvent::kEntryFailed:
      return BulkState::kFailed;
    case BulkEvent::kWalkedDirectory:
    case BulkEvent::kDownloaded:
    case BulkEvent::kDirectoryLookedUp:
      return BulkState::kProcessed;
    case BulkEvent::kAlreadyCached:
      return BulkState::kAlreadyCached;
    case BulkEvent::kNoMoreLines:
      return BulkState::kFinished;
  }
  // Reached only by a value outside the enumerators; it adds to no counter.
  return BulkState::kFinished;
}

void printDownloadStats(const config& c, parserwork& pw, BulkEvent e) {
  BulkShared& s = *pw.shared;
  const BulkState state = stateOf(e);
  std::lock_guard<std::mutex> g(s.dliMutex);
  switch (state) {
    case BulkState::kFailed:
      ++s.failed;
      writeFailedEntry(c, s);
      break;
    case BulkState::kProcessed:
      ++s.processed;
      break;
    case BulkState::kAlreadyCached:
      ++s.alreadyCached;
      break;
    case BulkState::kFinished:
      break;
  }
  ++s.printStats;
  Debuglog(c.elogInfo.get(), "printDownloadStats: state %v code %v printStats %v",
           static_cast<int>(state), static_cast<int>(e), s.printStats);
  // Worker ends advance printStats too: with 98 entries counted and one worker finished, the next
  // entry is event 100 and prints.
  if (s.printStats % 100 != 0 && state != BulkState::kFinished) return;
  if (!s.sink.terminal) {
    auto now = std::chrono::steady_clock::now();
    // A zero lastLine means nothing was printed yet, so the first due line passes. A line held
    // back here is dropped, and lastText keeps the older counts, which lets the closing print
    // notice the difference.
    if (s.sink.lastLine.time_since_epoch().count() != 0 &&
        now - s.sink.lastLine < std::chrono::seconds(1)) {
      return;
    }
    s.sink.lastLine = now;
  }
  s.sink.lastText = progressLine(s, s.sink.terminal);
  writeReportBlock(s.sink.lastText);
}

}  // namespace bf
