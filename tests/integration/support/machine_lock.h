// A lock shared by every test process on this machine, for the few things the program does in a
// place every run shares. The object-list download writes its failed-list file under a fixed
// name in /tmp that changes once a second: two downloads in the same second (ctest runs several
// entries at once, and other build trees may run the same tests) would find the other's file
// there, and a test that plants links at those names would break every other run meanwhile.
//
// flock() on /tmp/bf-itest-NAME.lock: taken on first hold(), released by release() or the
// destructor. The descriptor is close-on-exec, so a program the test starts never keeps the lock.
// Owned by one test; not for use from several threads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace bf::itest {

class MachineLock {
 public:
  explicit MachineLock(std::string name) : path_("/tmp/bf-itest-" + std::move(name) + ".lock") {}
  ~MachineLock() { release(); }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  // Blocks until this process holds the lock; does nothing when it holds it already.
  void hold() {
    if (fd_ >= 0) return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      ADD_FAILURE() << "open " << path_ << ": " << std::strerror(errno);
      return;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      ADD_FAILURE() << "flock " << path_ << ": " << std::strerror(errno);
      ::close(fd);
      return;
    }
    fd_ = fd;
  }

  void release() {
    if (fd_ < 0) return;
    ::close(fd_);  // closing the only descriptor of the open file drops the lock
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace bf::itest
