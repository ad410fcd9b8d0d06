#include "src/util/inode_match.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "src/errors/exit_status.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/util/gofmt.h"
#include "src/util/pathname.h"

namespace bf {
namespace {

constexpr const char* kNoStat = "Could not get stat information from the open file";

}  // namespace

Err InodeMatch(const std::string& path, uint64_t inode, int dirFd) {
  if (path.empty()) return brevError(nullptr, kNoStat, kExitInodeMismatch);
  struct stat st {};
  if (::fstatat(dirFd, nameInDir(dirFd, path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return brevError(pathError("lstat", path, errno), kNoStat, kExitInodeMismatch);
  }
  // On Linux every status carries an inode number, so the "no inode number" case of other
  // platforms ("Could not get syscall information from the stat info") cannot arise here.
  uint64_t found = static_cast<uint64_t>(st.st_ino);
  if (found != inode) {
    return brevError(nullptr,
                     Sprintf("Inode %v does not match with open file inode %v", inode, found),
                     kExitInodeMismatch);
  }
  return nullptr;
}

}  // namespace bf
