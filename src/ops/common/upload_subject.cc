#include "src/ops/common/upload_subject.h"

#include <cerrno>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/attr_collectors.h"
#include "src/log/errorlog.h"
#include "src/ops/common/collect_params.h"
#include "src/ops/common/rename_paths.h"
#include "src/ops/common/stamp_step.h"
#include "src/util/gofmt.h"
#include "src/util/inode_match.h"

namespace bf {
bool wantsAttributes(const config& c) { return c.tagforge || c.acl; }

namespace {

const char* kindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "file of an unknown kind";
}

}  // namespace

Err gatherUploadSubject(const config& c, std::string_view who, const char* linkMarker,
                        UploadSubject* s) {
  if (Err sysErr = readEntrySnapshot(c.filePath, AT_FDCWD, &s->entry)) {
    Errorlog(c.elogInfo.get(), std::string(who) + ": lstat failed: %v", sysErr);
    return brevError(sysErr, Sprintf("Unable to exec stat on filepath %v", c.filePath));
  }
  s->isLink = s->entry.isLink();
  s->isDir = s->entry.isDirectory();
  // A pipe, socket or device has no data that an object could hold (a pipe would be read as
  // empty); only files, directories and links are uploaded.
  if (!s->isLink && !s->isDir && !s->entry.isFile()) {
    return invalidRequest(Sprintf("%v: %v is a %v, which has no data to upload!", who, c.filePath,
                                  kindName(s->entry.st.st_mode)));
  }
  if (s->isLink) s->md[linkMarker] = meta::kSymlinkValue;
  if (!s->isLink && wantsAttributes(c)) {
    if (Err e = getExtAttrs(collectParamsOf(c), &s->md, &s->largeBuffer)) return e;
    if (Err e = checkEntryUnchanged(c.filePath, AT_FDCWD, s->entry)) {
      return entryChangedError(e, c.filePath);
    }
  }
  return nullptr;
}

Err prepareFullUpload(const config& c, UploadSubject* s) {
  const ErrorLogInfo* log = c.elogInfo.get();
  if (wantsAttributes(c)) {
    putFileProperties(collectParamsOf(c), s->entry.st, &s->md);
    if (log && log->VerboseFlag) {
      Debuglog(log, "Metadata num keys %v len %v", s->md.size(), metadataTextLength(s->md));
    }
  }
  if (c.fileInode != 0) {
    if (Err e = InodeMatch(c.filePath, static_cast<uint64_t>(c.fileInode))) return e;
  }
  return nullptr;
}

}  // namespace bf
