#include "src/ops/common/list_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <unordered_set>

#include "src/errors/exit_status.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/ops/common/stamp_time.h"
#include "src/util/gofmt.h"
#include "src/util/percent.h"
#include "src/util/write_all.h"

namespace bf {
namespace {

constexpr std::string_view kNotAvailable = "N/A";
constexpr std::string_view kFirstBlock = "0-";
// A write that stopped short without a system error still leaves the list incomplete: it must
// not end the request with status 0, so it carries the status of other file-side failures.

bool verbose(const config& c) { return c.elogInfo && c.elogInfo->VerboseFlag; }

std::string_view orNotAvailable(std::string_view s) { return s.empty() ? kNotAvailable : s; }

// Writes all of data (writeAll). Returns the bytes written; *errnum is the system's error when a
// write failed (EIO for one that made no progress), 0 when all went out.
size_t writeFull(int fd, std::string_view data, int* errnum) {
  size_t done = 0;
  *errnum = writeAll(fd, data, &done);
  return done;
}

}  // namespace

Err openListFile(const config& c, ListingState& st) {
  // Created anew or truncated, never through a symbolic link planted at the path.
  int fd = ::open(c.filePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return brevError(pathError("open", c.filePath),
                     Sprintf("Unable to create or open file %v", c.filePath));
  }
  st.file.reset(fd);
  if (c.keyNameOnly) return nullptr;
  int errnum = 0;
  size_t n = writeFull(fd, kListHeader, &errnum);
  if (errnum != 0) {
    return brevError(pathError("write", c.filePath, errnum),
                     Sprintf("Unable to write header to the file %v", c.filePath));
  }
  if (n < kListHeader.size()) {
    return brevError(nullptr,
                     Sprintf("Unable to write full header to the file %v n %v len %v", c.filePath,
                             n, kListHeader.size()),
                     kExitFileSide);
  }
  return nullptr;
}

namespace {

// Appends the line index and the fields of the full form that come before the name.
void appendObjectFields(std::string& line, uint64_t index, const ListedObject& o,
                        std::string_view sizeText) {
  line += std::to_string(index);
  line += '|';
  line += sizeText;
  line += '|';
  line += o.lastModified ? stampTimeText(*o.lastModified) : std::string(kNotAvailable);
  line += '|';
  line += orNotAvailable(o.storageClass);
  line += '|';
  line += orNotAvailable(o.etag);
  line += '|';
  line += orNotAvailable(o.owner ? std::string_view(o.owner->id) : std::string_view());
  line += '|';
  line += orNotAvailable(o.owner ? std::string_view(o.owner->displayName) : std::string_view());
  line += '|';
}

// Writes one object line; false with *err set when the write failed.
bool writeObjectLine(const config& c, ListingState& st, const std::string& line, Err* err) {
  int errnum = 0;
  size_t n = writeFull(st.file.get(), line, &errnum);
  if (errnum != 0) {
    *err = brevError(pathError("write", c.filePath, errnum),
                     Sprintf("Unable to write entry to the file %v", c.filePath));
    return false;
  }
  if (n < line.size()) {
    *err = brevError(nullptr,
                     Sprintf("Unable to write full entry to the file %v n %v len %v", c.filePath, n,
                             line.size()),
                     kExitFileSide);
    return false;
  }
  return true;
}

// Writes one directory line; false with *err set when the write failed. A refused write ends
// the listing with the system error itself.
bool writeDirLine(const config& c, ListingState& st, const std::string& line, Err* err) {
  int errnum = 0;
  size_t n = writeFull(st.file.get(), line, &errnum);
  if (errnum != 0) {
    *err = pathError("write", c.filePath, errnum);
    Errorlog(c.elogInfo.get(), "Unable to write to the file: %v", *err);
    return false;
  }
  if (n < line.size()) {
    Errorlog(c.elogInfo.get(), "Unable to perform full write to the file");
    *err = brevError(nullptr, "Unable to perform full write to the file", kExitFileSide);
    return false;
  }
  return true;
}

// The line as the debug log shows it: without its line feed.
void debugLine(const config& c, const std::string& line) {
  if (verbose(c))
    Debuglog(c.elogInfo.get(), "%v", std::string_view(line).substr(0, line.size() - 1));
}

}  // namespace

std::optional<std::string> listedName(std::string_view key, std::string_view bprefix,
                                      bool segmented) {
  // A first-block object is named "0-" followed by the object name, which carries the bucket
  // prefix; so "0-" comes off first.
  if (segmented && key.substr(0, kFirstBlock.size()) == kFirstBlock) {
    key.remove_prefix(kFirstBlock.size());
  }
  if (key.substr(0, bprefix.size()) != bprefix) return std::nullopt;
  key.remove_prefix(bprefix.size());
  return std::string(key);
}

std::string listedSize(int64_t size, bool segmented, int64_t blockKib) {
  if (segmented && blockKib <= std::numeric_limits<int64_t>::max() / 1024 &&
      size >= blockKib * 1024) {
    return "-1";
  }
  return std::to_string(size);
}

bool saveListPage(const config& c, ListingState& st, const std::vector<ListedObject>& objects,
                  const std::vector<std::string>& dirs, Err* err) {
  const ErrorLogInfo* log = c.elogInfo.get();
  if (!st.file) {
    if (Err e = openListFile(c, st)) {
      *err = e;
      return false;
    }
  }

  // -D compares a key followed by "/" with the directories of the same page, both as the store
  // returned them: the bucket prefix and "0-" are on both sides or on neither.
  std::unordered_set<std::string_view> pageDirs;
  if (c.preferDirOverObj) pageDirs.insert(dirs.begin(), dirs.end());

  std::string line;
  std::string probe;
  for (const ListedObject& o : objects) {
    std::optional<std::string> name = listedName(o.key, c.bprefix, st.segmented);
    if (!name) {
      if (verbose(c)) Debuglog(log, "skipping %v: not under the bucket prefix", o.key);
      continue;
    }
    std::string sizeText = listedSize(o.size, st.segmented, c.partSizeKib);
    if (st.segmented && verbose(c)) Debuglog(log, "key: %v \t size: %v", *name, sizeText);
    if (name->empty()) continue;
    if (c.preferDirOverObj && name->back() != '/') {
      probe.assign(o.key).push_back('/');
      if (pageDirs.count(probe) != 0) continue;
    }

    line.clear();
    if (!c.keyNameOnly) appendObjectFields(line, st.index, o, sizeText);
    line += PercentEncode(*name);
    line += '\n';
    ++st.index;
    debugLine(c, line);
    if (!writeObjectLine(c, st, line, err)) return false;
  }

  for (const std::string& dir : dirs) {
    std::optional<std::string> name = listedName(dir, c.bprefix, st.segmented);
    if (!name) {
      if (verbose(c)) Debuglog(log, "skipping %v: not under the bucket prefix", dir);
      continue;
    }
    if (st.segmented && verbose(c)) Debuglog(log, "key: %v", *name);

    line.clear();
    if (!c.keyNameOnly) {
      line += std::to_string(st.index);
      line += "|||||||";
    }
    line += PercentEncode(*name);
    line += '\n';
    ++st.index;
    debugLine(c, line);
    if (!writeDirLine(c, st, line, err)) return false;
  }
  return true;
}

void closeListFile(const config& c, ListingState& st) {
  if (!st.file) return;
  if (st.file.close() != 0) {
    Errorlog(c.elogInfo.get(), "ignoring error on closing file: %v",
             pathError("close", c.filePath));
  }
}

}  // namespace bf
