#include "src/ops/common/metadata_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/ops/common/dir_entries.h"
#include "src/ops/common/metadata_rules.h"
#include "src/ops/common/stamp_time.h"
#include "src/platform/proc/run.h"
#include "src/util/pathname.h"

namespace bf {
namespace {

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

// Creates the link entry with the object's content as target, then has it stamped.
Err createLinkEntry(const EntryStore& store, const config& c) {
  std::string target;
  if (Err e = store.readLinkTarget(c, &target)) return e;
  RunRequest req;
  req.path = helperPath(kNodeforge);
  req.args = symlinkEntryArgs(c.elogInfo.get(), target, c.parentInode,
                              pathPrefixLength(c.filePath, c.bprefix, c.objectName), c.filePath);
  if (Err run = runCommand(req)) return brevError(run, "Unable to exec nodeforge");
  // The stamp names the object whose content is the link's target: only the link just made,
  // with that target, takes it.
  StampTarget t;
  t.path = c.filePath;
  if (Err e = readEntrySnapshot(c.filePath, AT_FDCWD, &t.entry)) {
    return entryChangedError(e, c.filePath);
  }
  if (!t.entry.isLink() || t.entry.linkText != target) {
    return entryChangedError(
        std::make_shared<FileChangedError>(c.filePath, "not the link entry just made"), c.filePath);
  }
  t.linkJustMade = true;
  return store.stampLink(c, t);
}

// Owner or group from the map. The entry itself is changed, never what a link there points to:
// for a link object that is the link the request made, and a link found where a file entry
// belongs is not followed to somebody else's file.
Err applyOwner(const config& c, int dirFd, const meta::MetadataMap& m, bool symlink) {
  auto uidIt = m.find(meta::kUid);
  auto gidIt = m.find(meta::kGid);
  const char* op = symlink ? "lchown" : "chown";
  const std::string name = nameInDir(dirFd, c.filePath);
  auto change = [&](uid_t uid, gid_t gid) {
    return ::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  };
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

Err applyMode(const EntryStore& store, const config& c, int dirFd, const meta::MetadataMap& m,
              bool symlink) {
  auto it = m.find(meta::kMode);
  if (it == m.end()) return nullptr;
  const ErrorLogInfo* log = c.elogInfo.get();
  if (store.logModeParse) Debuglog(log, "\t\t modeVal %v", it->second);
  uint32_t stored = 0;
  if (Err e = parseStoredMode(it->second, &stored)) return brevError(e, "error chmod");
  if (store.logModeParse) Debuglog(log, "\t\t mode %v", stored);
  if (symlink) return nullptr;
  // Without following a link (a link gives EOPNOTSUPP rather than a changed target).
  if (::fchmodat(dirFd, nameInDir(dirFd, c.filePath).c_str(), modeToApply(stored),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    return brevError(pathError("chmod", c.filePath), "error chmod");
  }
  return nullptr;
}

Err applyTimes(const EntryStore& store, const config& c, int dirFd, const meta::MetadataMap& m,
               bool symlink) {
  auto at = m.find(meta::kAtime);
  auto mt = m.find(meta::kMtime);
  const bool hasA = at != m.end();
  const bool hasM = mt != m.end();
  if (!hasA || !hasM || symlink) {
    Debuglog(c.elogInfo.get(), store.timesSkippedLine, hasA, hasM);
    return nullptr;
  }
  // A value that does not parse leaves that time as it is.
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = 0;
  ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
  SysTime t;
  if (parseRFC3339(at->second, &t)) ts[0] = toTimespec(t);
  if (parseRFC3339(mt->second, &t)) ts[1] = toTimespec(t);
  if (::utimensat(dirFd, nameInDir(dirFd, c.filePath).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return brevError(pathError("chtimes", c.filePath), "error chtimes");
  }
  return nullptr;
}

}  // namespace

Err applyFoundObject(const EntryStore& store, const config& c, const std::string& entryPath,
                     int dirFd, bool isObjDir, bool* alreadyCached, const FoundObject& obj,
                     bool* linkMade) {
  const ErrorLogInfo* log = c.elogInfo.get();
  if (Err e = createDirXattr(c, isObjDir, alreadyCached, obj.size, obj.etag,
                             stampTimeText(obj.lastModified))) {
    return e;
  }
  if (obj.metadata.empty()) return nullptr;

  meta::MetadataMap m;
  XattrList attrs;
  for (const auto& [name, value] : obj.metadata) {
    if (store.metadataLine) Debuglog(log, store.metadataLine, name, metadataLogValue(name, value));
    std::string xattr = meta::xattrNameForStoreName(name);
    if (!xattr.empty()) attrs.emplace_back(std::move(xattr), value);
    m[meta::lowerName(name)] = value;
  }

  if (!attrs.empty()) {
    RunRequest req;
    req.path = helperPath(kTagforge);
    req.args = setxattrArgs(entryPath, attrs);
    Debuglog(log, store.tagforgeCmdLine, setxattrLogText(req.path, entryPath, attrs));
    if (Err e = runCommand(req)) return brevError(e, "Unable to exec tagforge");
  } else {
    Debuglog(log, store.noExtAttrsLine);
  }

  Err result = applyFileProperties(store, c, m, dirFd, linkMade);
  // A link's data is its target, which the link entry already holds: nothing to download.
  if (alreadyCached && !*alreadyCached && m.count(meta::kSymlink)) *alreadyCached = true;
  return result;
}

Err applyFileProperties(const EntryStore& store, const config& c, meta::MetadataMap& m, int dirFd,
                        bool* linkMade) {
  const ErrorLogInfo* log = c.elogInfo.get();
  if (log && log->VerboseFlag && !m.empty()) {
    Debuglog(log, store.propertiesHeader);
    for (const auto& [name, value] : m) {
      Debuglog(log, "\t\t%v : %v", name, metadataLogValue(name, value));
    }
  }
  const bool symlink = m.count(meta::kSymlink) != 0;
  if (symlink) {
    if (Err e = createLinkEntry(store, c)) return e;
    if (linkMade != nullptr) *linkMade = true;
  }
  if (Err e = applyOwner(c, dirFd, m, symlink)) return e;
  if (Err e = applyMode(store, c, dirFd, m, symlink)) return e;
  if (Err e = applyTimes(store, c, dirFd, m, symlink)) return e;
  return applyFileAttrs(store, c, m);
}

Err applyFileAttrs(const EntryStore& store, const config& c, meta::MetadataMap& m) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const bool aclOk = m.count(meta::kAcl) != 0;
  const bool xattrOk = m.count(meta::kXattr) != 0;
  bool xattrBufOk = m.count(meta::kXattrBuf) != 0;
  Debuglog(log, store.attrsLine, aclOk, xattrOk, xattrBufOk);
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
      if (Err e = store.fetchMetadataObject(c, &req.stdinData, &missing)) return e;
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
  return brevError(e, Sprintf(store.attrsFailure, c.filePath));
}

}  // namespace bf
