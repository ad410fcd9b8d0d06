// The bulk download tests' additions to the store fixture: a fileset directory in the scratch
// directory, "downloadall" runs into it, the failed-list files they leave (removed at the end,
// with the machine-wide lock on their names held meanwhile), and readers of the results.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/machine_lock.h"

namespace bf::itest {

inline constexpr const char* kDone = "\nDownload command completed\n";

inline bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string bytesAt(const std::string& path, off_t off, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<cannot open " + path + ">";
  ssize_t got = ::pread(fd, out.data(), n, off);
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

// The last progress line: entries processed of the lines listed, failed, already cached, bytes.
inline std::string progressLine(int processed, int listed, int failed, int cached,
                                long long bytes) {
  char line[200];
  std::snprintf(line, sizeof line,
                "       %10d       %10d     %10d            %10d                 %10lld\n",
                processed, listed, failed, cached, bytes);
  return line;
}

template <class Base>
class DownloadAllFixture : public Base {
 protected:
  std::string tag() const override { return "dla"; }

  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure() || this->IsSkipped()) return;
    ASSERT_EQ(::mkdir(fset().c_str(), 0755), 0);
  }
  void TearDown() override {
    for (const std::string& f : failedLists_) std::remove(f.c_str());
    failedName_.release();
    Base::TearDown();
  }

  RunOutput download(std::vector<std::string> extra, const std::string& bucket = {}) {
    if (std::find(extra.begin(), extra.end(), "-failed-list") != extra.end()) failedName_.hold();
    extra.insert(extra.begin(), {"-fset-path", fset()});
    RunOutput r = this->run(this->args("downloadall", extra, bucket));
    // A failed-list file is the test's to remove, whatever the assertions say.
    std::string failed = failedListOf(r.out);
    if (!failed.empty()) failedLists_.push_back(failed);
    return r;
  }

  std::string fset() const { return this->dir_.file("fset"); }
  std::string cache(const std::string& rel) const { return fset() + "/" + rel; }

  std::vector<std::string> failedLists_;
  // Held from the first run with -failed-list until its file is removed.
  MachineLock failedName_{"failed-list"};
};

}  // namespace bf::itest
