/*
 * Answers from the request's options and from one status read that follows no link.
 */
#include "src/ops/common/one_request_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "src/util/pathname.h"

namespace bf {

bool canLookUpFromDownload(const config& c) {
  // An offset or length of zero or below counts as not given.
  return c.mode != "segmented" && !c.preferDirOverObj && c.dataOffset <= 0 && c.dataLength <= 0 &&
         c.ifModifiedSinceStr.empty() && c.fileInode == 0 && !c.rename;
}

bool isRegularEntry(const config& c, int dirFd) {
  struct stat st {};
  // A failed status read, as for a missing entry, gives false.
  return ::fstatat(dirFd, nameInDir(dirFd, c.filePath).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace bf
