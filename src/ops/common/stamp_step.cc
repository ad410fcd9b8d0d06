#include "src/ops/common/stamp_step.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "src/errors/transfer_error.h"
#include "src/fsside/cache_path_turn.h"
#include "src/log/errorlog.h"
#include "src/ops/common/download_temp.h"
#include "src/ops/common/stamp_time.h"
#include "src/util/gofmt.h"
#include "src/util/md5.h"
#include "src/util/pathname.h"
#include "src/util/timefmt.h"
#include "src/util/unique_fd.h"

namespace bf {

Err entryChangedError(const Err& e, const std::string& path) {
  return brevError(e, Sprintf("Unable to stamp file %v", path));
}

Err stampEntryTurnHeld(const config& c, const StampTarget& t, const ObjectVersion& v,
                       std::string_view expectedEtag) {
  if (!stampWanted(c, t)) return nullptr;
  const ErrorLogInfo* log = c.elogInfo.get();
  if (Err e = checkEntryUnchanged(t.path, t.dirFd, t.entry)) return entryChangedError(e, t.path);
  if (!expectedEtag.empty() && !sameVersionEtag(v.etag, expectedEtag)) {
    return storeError(nullptr, Sprintf("object %v was replaced (ETag %v, expected %v); the file "
                                       "is not stamped",
                                       stampedObject(c, t), v.etag, std::string(expectedEtag)));
  }
  // An answer without Last-Modified stamps the zero time rather than failing the request.
  const std::string timeText = stampTimeText(v.lastModifiedTime.value_or(SysTime{}));
  if (Err e = nodeforgeSetETagAndFileTime(c, v.etag, timeText, t.path, stampedObject(c, t))) {
    return brevError(e, "Unable to exec nodeforge");
  }
  // Another process may have renamed an entry over the path while the helper ran, which then
  // stamped that entry. The stamp itself moves the change time, so identity and size are what
  // is compared here.
  if (Err e = checkSameEntry(t.path, t.dirFd, t.entry)) {
    if (Err back = nodeforgeSetETagAndFileTime(c, "", timeText, t.path, stampedObject(c, t))) {
      Errorlog(log, "could not take back the stamp of %v: %v", t.path, back);
    }
    return entryChangedError(e, t.path);
  }
  return nullptr;
}

namespace {

// Whether the regular file at path holds any data byte (not all holes), without following a link;
// *st receives its status, *whole (optional) whether it holds no hole at all.
bool holdsData(const std::string& path, int dirFd, struct stat* st, bool* whole = nullptr) {
  UniqueFd fd(::openat(dirFd, nameInDir(dirFd, path).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) || st->st_size <= 0) return false;
  const off_t data = ::lseek(fd.get(), 0, SEEK_DATA);
  // A file system that cannot tell holes answers with offset 0 for a file with a size: data.
  if (data < 0 || data >= st->st_size) return false;
  if (whole != nullptr) {
    const off_t hole = ::lseek(fd.get(), 0, SEEK_HOLE);
    *whole = data == 0 && hole >= st->st_size;
  }
  return true;
}

// Whether the file at path holds content of the digest. A file that cannot be read counts as
// other content.
bool holdsContent(const std::string& path, int dirFd, const ContentDigest& digest) {
  Md5Digest d;
  if (!md5OfFile(dirFd, path, &d)) return false;
  if (!digest.md5Hex.empty()) return strcasecmp(md5Hex(d).c_str(), digest.md5Hex.c_str()) == 0;
  return md5Base64(d) == digest.md5Base64;
}

}  // namespace

bool mayTakeBackStamp(const config& c, const std::string& path, int dirFd) {
  struct stat st {};
  return c.setetag && holdsData(path, dirFd, &st);
}

Err takeBackStampBeforeRewrite(const config& c, const std::string& path, int dirFd,
                               const ObjectVersion& v, bool* takenBack,
                               const ContentDigest& digest) {
  if (takenBack != nullptr) *takenBack = false;
  if (!c.setetag) return nullptr;
  struct stat st {};
  bool noHoles = false;
  if (!holdsData(path, dirFd, &st, &noHoles)) return nullptr;
  // The file's time is already a stamp time (what the helper set), compared and written back as
  // such.
  const std::string fileTime = formatRFC3339UTC(SysTime(std::chrono::seconds(st.st_mtim.tv_sec)));
  if (v.size == st.st_size && v.lastModifiedTime &&
      stampTimeText(*v.lastModifiedTime) == fileTime &&
      (!digest.known() || !noHoles || holdsContent(path, dirFd, digest))) {
    return nullptr;
  }
  if (Err e = nodeforgeSetETagAndFileTime(c, "", fileTime, path, c.objectName)) {
    return brevError(e, "Unable to exec nodeforge");
  }
  if (takenBack != nullptr) *takenBack = true;
  Debuglog(c.elogInfo.get(), "took back the stamp of %v before writing it in place", path);
  return nullptr;
}

Err stampEntry(const config& c, const StampTarget& t, const ObjectVersion& v,
               std::string_view expectedEtag) {
  if (!stampWanted(c, t)) return nullptr;
  CachePathTurn turn(t.path);
  return stampEntryTurnHeld(c, t, v, expectedEtag);
}

}  // namespace bf
