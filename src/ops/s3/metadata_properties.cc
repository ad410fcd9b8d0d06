// setFileProperties and setFileAttrs (declared in metadata_apply.h): the properties, ACL and
// attribute buffer of a cache entry from an object's metadata map.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/ops/s3/metadata_apply.h"
#include "src/ops/s3/metadata_rules.h"
#include "src/ops/s3/stamping.h"
#include "src/platform/proc/run.h"
#include "src/platform/s3/managed_download.h"
#include "src/platform/s3/s3_client.h"

namespace bf {
namespace {

// The metadata object is read one part at a time with the downloader's usual part size.
constexpr int64_t kMetadataObjectPartSize = 5 * 1024 * 1024;

// Collects a managed download in memory.
class MemoryWriter : public PositionedWriter {
 public:
  Err WriteAt(const char* data, size_t n, int64_t off) override {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t end = static_cast<size_t>(off) + n;
    if (buf_.size() < end) buf_.resize(end);
    std::memcpy(buf_.data() + off, data, n);
    return nullptr;
  }
  std::string take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(buf_);
  }

 private:
  std::mutex mu_;
  std::string buf_;
};

timespec toTimespec(SysTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {  // times before 1970
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// Creates the link entry with the object's content as target, then stamps it.
Err createLinkEntry(config& c, RequestConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  // The whole body is the target; a body that breaks off fails the request rather than leaving
  // a link to a truncated path.
  std::string target;
  GetObjectInput in;
  in.bucket = c.bucketName;
  in.key = c.objectName;
  ObjectInfo info;
  Err e = conn.s3->getObject(
      in,
      [&target](const char* data, size_t n) -> Err {
        target.append(data, n);
        return nullptr;
      },
      &info);
  if (e) return storeError(e, "Error in getting symlink target");

  RunRequest req;
  req.path = helperPath(kNodeforge);
  req.args = symlinkEntryArgs(log, target, c.parentInode,
                              pathPrefixLength(c.filePath, c.bprefix, c.objectName), c.filePath);
  if (Err run = runCommand(req)) return brevError(run, "Unable to exec nodeforge");

  // The stamp names the version whose content became the link's target.
  c.setetag = true;
  return setETagAndFileTimeFrom(c, info);
}

// Owner or group from the map. The entry itself is changed, never what a link there points to:
// for a link object that is the link the request made, and a link found where a file entry
// belongs is not followed to somebody else's file.
Err applyOwner(const config& c, const meta::MetadataMap& m, bool symlink) {
  auto uidIt = m.find(meta::kUid);
  auto gidIt = m.find(meta::kGid);
  const char* op = symlink ? "lchown" : "chown";
  auto change = [&](uid_t uid, gid_t gid) { return ::lchown(c.filePath.c_str(), uid, gid); };
  if (uidIt != m.end()) {
    const uid_t uid = static_cast<uid_t>(parseOwnerId(uidIt->second));
    if (change(uid, static_cast<gid_t>(-1)) != 0) {
      return brevError(pathError(op, c.filePath), "error chown set uid");
    }
  }
  if (gidIt != m.end()) {
    const gid_t gid = static_cast<gid_t>(parseOwnerId(gidIt->second));
    if (change(static_cast<uid_t>(-1), gid) != 0) {
      return brevError(pathError(op, c.filePath), "error chown set gid");
    }
  }
  return nullptr;
}

Err applyMode(const config& c, const meta::MetadataMap& m, bool symlink) {
  auto it = m.find(meta::kMode);
  if (it == m.end()) return nullptr;
  uint32_t stored = 0;
  if (Err e = parseStoredMode(it->second, &stored)) return brevError(e, "error chmod");
  if (symlink) return nullptr;
  // Without following a link (a link gives EOPNOTSUPP rather than a changed target).
  if (::fchmodat(AT_FDCWD, c.filePath.c_str(), modeToApply(stored), AT_SYMLINK_NOFOLLOW) != 0) {
    return brevError(pathError("chmod", c.filePath), "error chmod");
  }
  return nullptr;
}

Err applyTimes(const config& c, const meta::MetadataMap& m, bool symlink) {
  auto at = m.find(meta::kAtime);
  auto mt = m.find(meta::kMtime);
  const bool hasA = at != m.end();
  const bool hasM = mt != m.end();
  if (!hasA || !hasM || symlink) {
    Debuglog(c.elogInfo.get(), "setFileProperties: atime/mtime parsing error: %v / %v", hasA, hasM);
    return nullptr;
  }
  // A value that does not parse leaves that time as it is.
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = 0;
  ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
  SysTime t;
  if (parseRFC3339(at->second, &t)) ts[0] = toTimespec(t);
  if (parseRFC3339(mt->second, &t)) ts[1] = toTimespec(t);
  if (::utimensat(AT_FDCWD, c.filePath.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return brevError(pathError("chtimes", c.filePath), "error chtimes");
  }
  return nullptr;
}

// The content of the object's metadata object; *missing when the store has none.
Err fetchMetadataObject(const config& c, RequestConnection& conn, std::string* data,
                        bool* missing) {
  *missing = false;
  GetObjectInput in;
  in.bucket = c.bucketName;
  in.key = meta::metadataObjectName(c.objectName);
  // No If-Modified-Since: the attributes are applied whenever the object's own data is, and a
  // metadata object that did not change since -m is just as needed as one that did.
  MemoryWriter w;
  int64_t written = 0;
  ManagedDownloader dl(conn.s3, {kMetadataObjectPartSize, 1});
  if (Err e = dl.download(&w, in, &written)) {
    if (IsObjNotFoundErr(e)) {
      *missing = true;
      return nullptr;
    }
    return storeError(e, Sprintf("could not download metadata object %v/%v", c.bucketName, in.key));
  }
  *data = w.take();
  return nullptr;
}

}  // namespace

Err setFileProperties(config& c, RequestConnection& conn, meta::MetadataMap& m) {
  const ErrorLogInfo* log = c.elogInfo.get();
  if (log && log->VerboseFlag && !m.empty()) {
    Debuglog(log, "\tsetFileProperties:");
    for (const auto& [name, value] : m) {
      Debuglog(log, "\t\t%v : %v", name, metadataLogValue(name, value));
    }
  }
  const bool symlink = m.count(meta::kSymlink) != 0;
  if (symlink) {
    if (Err e = createLinkEntry(c, conn)) return e;
  }
  if (Err e = applyOwner(c, m, symlink)) return e;
  if (Err e = applyMode(c, m, symlink)) return e;
  if (Err e = applyTimes(c, m, symlink)) return e;
  return setFileAttrs(c, conn, m);
}

Err setFileAttrs(const config& c, RequestConnection& conn, meta::MetadataMap& m) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const bool aclOk = m.count(meta::kAcl) != 0;
  const bool xattrOk = m.count(meta::kXattr) != 0;
  bool xattrBufOk = m.count(meta::kXattrBuf) != 0;
  Debuglog(log, "setFileAttrs aclOk %v xattrOk %v xattrBufOk %v", aclOk, xattrOk, xattrBufOk);
  if (!aclOk && !xattrOk && !xattrBufOk) {
    m[meta::kXattrBuf] = meta::kClearXattrs;
    xattrBufOk = true;
  }

  RunRequest req;
  req.path = helperPath(kNodeforge);
  if (aclOk) {
    // The ACL alone is applied; attribute entries are then ignored.
    req.args = aclWriteArgs(log, c.filePath, m[meta::kAcl]);
  } else {
    if (xattrBufOk) {
      req.stdinData = m[meta::kXattrBuf];
    } else {
      bool missing = false;
      if (Err e = fetchMetadataObject(c, conn, &req.stdinData, &missing)) return e;
      if (missing) return nullptr;
    }
    req.args = bufferWriteArgs(log, c.filePath, req.stdinData.size());
  }

  Err e = runCommand(req);
  if (!e) return nullptr;
  // The helper refuses attributes on a link with these statuses; the link itself is fine.
  if (auto* run = findAs<HelperRunError>(e); run && run->kind() == HelperRunError::Kind::kExited &&
                                             (run->exitStatus() == 2 || run->exitStatus() == 22) &&
                                             m.count(meta::kSymlink)) {
    return nullptr;
  }
  return brevError(e, Sprintf("Unable to exec nodeforge to set ACL for file %v", c.filePath));
}

}  // namespace bf
