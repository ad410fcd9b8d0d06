// The checked file body of an upload, which refuses a file changing while it is read.
#include "src/ops/common/upload_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/util/unique_fd.h"

namespace bf {
namespace {

// Each test gets its own directory with one ten-byte file whose digits equal their offsets, so the
// text a read returns shows where it began.
class FileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-upload-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/f";
    write("0123456789");
  }
  // rmdir removes only an empty directory, so the file goes first; a test that creates further
  // files must delete them itself.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Rewrites the same file in place rather than replacing it, so a descriptor opened earlier sees
  // the change. A failed ASSERT here leaves only this helper, not the calling test.
  void write(const std::string& data, int flags = O_TRUNC) {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  std::string dir_, path_;
};

using CheckedBody = FileOnDisk;

TEST_F(CheckedBody, ReadsOnlyWhileTheFileKeepsItsSize) {
  UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  const int fd = file.get();
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  CheckedFileBody body(fd, path_, 10);
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(body.ReadAt(buf, 4, 3, &got), nullptr);
  EXPECT_EQ(std::string(buf, got), "3456");
  ASSERT_EQ(body.ReadAt(buf, sizeof buf, 8, &got), nullptr);
  EXPECT_EQ(std::string(buf, got), "89");  // never past the planned size
  ASSERT_EQ(body.ReadAt(buf, sizeof buf, 10, &got), nullptr);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(checkDescriptorUnchanged(fd, path_, snapshotOfFileStatus(before)), nullptr);

  struct Case {
    const char* name;
    std::string data;
    int flags;
  };
  // Both new sizes, 14 and 5 bytes, still cover the 4 bytes read from offset 0, so the refusal
  // must come from the size differing from the planned 10, not from a short read.
  const Case cases[] = {
      {"grown", "more", O_APPEND},
      {"shrunk", "01234", O_TRUNC},
  };
  for (const Case& c : cases) {
    write("0123456789");
    write(c.data, c.flags);
    Err e = body.ReadAt(buf, 4, 0, &got);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_NE(findAs<FileChangedError>(e), nullptr) << c.name << ": " << e->text();
    EXPECT_NE(checkDescriptorUnchanged(fd, path_, snapshotOfFileStatus(before)), nullptr) << c.name;
  }

  // Same size, new content: the modification time tells.
  write("0123456789");
  struct timespec ts[2] = {{UTIME_OMIT, 0}, {before.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  // The size is 10 again, and the modification time now lies 5 seconds past the one in the first
  // status, so the difference does not depend on the clock's resolution.
  Err e = checkDescriptorUnchanged(fd, path_, snapshotOfFileStatus(before));
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text().find("modification time"), std::string::npos) << e->text();
}

}  // namespace
}  // namespace bf
