// The upload's own decisions: part plan, ETag match, unchanged-metadata check, the checked file
// body that refuses a file changing while it is read, and the symbolic mode of the show-info
// report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "src/errors/system_errors.h"
#include "src/fsside/attr_collectors.h"
#include "src/ops/s3/show_info.h"
#include "src/ops/s3/upload.h"
#include "src/ops/s3/upload_body.h"
#include "src/ops/s3/upload_metadata.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

constexpr int64_t kGiB = 1024LL * 1024 * 1024;
constexpr int64_t kMiB = 1024LL * 1024;

TEST(UploadPartPlan, PartLimitAndPartSize) {
  struct Case {
    const char* name;
    int64_t size, maxParts, kib;
    bool gcs;
    int64_t wantParts, wantPartSize;
  };
  const Case cases[] = {
      {"defaults", 100 * kMiB, 10000, 8192, false, 10000, 8 * kMiB},
      {"one part of at most 5 GiB: 6 GiB needs two", 6 * kGiB, 1, 8192, false, 2, 8 * kMiB},
      {"exactly 5 GiB fits one part", 5 * kGiB, 1, 8192, false, 1, 8 * kMiB},
      {"5 GiB + 1 needs two", 5 * kGiB + 1, 1, 8192, false, 2, 8 * kMiB},
      {"gcs: larger than 5 MiB goes whole", 100 * kMiB, 10000, 8192, true, 10000, 100 * kMiB},
      {"gcs: 5 MiB exactly keeps the block size", 5 * kMiB, 10000, 1024, true, 10000, kMiB},
      {"gcs: 4 MiB keeps the block size", 4 * kMiB, 10000, 1024, true, 10000, kMiB},
      {"gcs: 6 GiB in one part is allowed", 6 * kGiB, 1, 8192, true, 1, 6 * kGiB},
  };
  for (const Case& c : cases) {
    UploadPartPlan p = uploadPartPlan(c.size, c.maxParts, c.kib, c.gcs);
    EXPECT_EQ(p.maxParts, c.wantParts) << c.name;
    EXPECT_EQ(p.partSize, c.wantPartSize) << c.name;
  }
}

TEST(FileEtagMatch, ContainedInTheStoresEtag) {
  struct Case {
    const char* option;
    const char* object;
    bool match;
  };
  const Case cases[] = {
      {"abc", "\"abc\"", true},   {"abc", "abc", true}, {"abc", "\"abd\"", false},
      {"", "\"abc\"", false},     {"abc", "", false},   {"abc-2", "\"abc-2\"", true},
      {"abc", "\"abc-2\"", true},  // contained anywhere, as the comparison is defined
  };
  for (const Case& c : cases) {
    config cfg;
    cfg.eTag = c.option;
    EXPECT_EQ(fileEtagMatch(cfg, c.object), c.match) << c.option << " vs " << c.object;
  }
}

class FileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-upload-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/f";
    write("0123456789");
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& data, int flags = O_TRUNC) {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  std::string dir_, path_;
};

using FileMetaDataMatch = FileOnDisk;

TEST_F(FileMetaDataMatch, ComparesTheFilesEntriesOneWay) {
  config cfg;
  cfg.filePath = path_;
  cfg.mode = "full";
  meta::MetadataMap props;
  ASSERT_EQ(getFileProperties(collectParamsOf(cfg), &props), nullptr);
  // The object's names come back in canonical form.
  Metadata object;
  for (const auto& [k, v] : props) object[meta::canonicalName(k)] = v;

  struct Case {
    const char* name;
    const char* objectKey;  // changed on the object; "" for none
    const char* objectValue;
    const char* fileKey;  // extra entry of the file's map; "" for none
    const char* fileValue;
    bool match;
  };
  const Case cases[] = {
      {"same properties", "", "", "", "", true},
      {"times are not compared", "Zel-Mtime", "1999-01-01T00:00:00Z", "", "", true},
      {"entries only the object has do not count", "Zel-Xattr-Buf", "old", "", "", true},
      {"different mode", "Zel-Mode", "1", "", "", false},
      {"file entry missing on the object", "", "", "zel-xattr-buf", "zelattr1", false},
      {"same extra entry", "Zel-Xattr-Buf", "zelattr1", "zel-xattr-buf", "zelattr1", true},
      {"an empty value never matches", "Zel-Acl", "", "zel-acl", "", false},
  };
  for (const Case& c : cases) {
    Metadata obj = object;
    if (*c.objectKey) obj[c.objectKey] = c.objectValue;
    meta::MetadataMap file;
    if (*c.fileKey) file[c.fileKey] = c.fileValue;
    EXPECT_EQ(fileMetaDataMatch(cfg, &file, obj), c.match) << c.name;
    // The comparison leaves the file properties in the caller's map.
    EXPECT_TRUE(file.count(meta::kUid)) << c.name;
  }

  cfg.filePath = dir_ + "/absent";
  meta::MetadataMap file;
  EXPECT_FALSE(fileMetaDataMatch(cfg, &file, object));
}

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
  EXPECT_EQ(checkFileUnchanged(fd, path_, before), nullptr);

  struct Case {
    const char* name;
    std::string data;
    int flags;
  };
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
    EXPECT_NE(checkFileUnchanged(fd, path_, before), nullptr) << c.name;
  }

  // Same size, new content: the modification time tells.
  write("0123456789");
  struct timespec ts[2] = {{UTIME_OMIT, 0}, {before.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  Err e = checkFileUnchanged(fd, path_, before);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text().find("modification time"), std::string::npos) << e->text();
}

TEST(SymbolicMode, TypeAndSpecialLettersThenPermissions) {
  struct Case {
    mode_t mode;
    const char* text;
  };
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},   {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},   {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0700, "Srwx------"},  {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},  {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02750, "grwxr-x---"},  {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFREG | 06000, "ug---------"}, {S_IFDIR | 03775, "dgtrwxrwxr-x"},
  };
  for (const Case& c : cases) EXPECT_EQ(symbolicMode(c.mode), c.text) << std::oct << c.mode;
}

}  // namespace
}  // namespace bf
