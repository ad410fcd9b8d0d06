// The S3 upload's unchanged-metadata check of "upload -E".
#include "src/ops/s3/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "src/fsside/attr_collectors.h"
#include "src/ops/common/collect_params.h"
#include "tests/support/test_support.h"

namespace bf {
namespace {

TEST(FileMetaDataMatch, ComparesTheFilesEntriesOneWay) {
  testutil::TempDir dir;
  const std::string path = dir.file("f");
  std::ofstream(path) << "0123456789";
  config cfg;
  cfg.filePath = path;
  cfg.mode = "full";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  meta::MetadataMap props;
  putFileProperties(collectParamsOf(cfg), st, &props);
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
    EXPECT_EQ(fileMetaDataMatch(cfg, st, &file, obj), c.match) << c.name;
    // The comparison leaves the file properties in the caller's map.
    EXPECT_TRUE(file.count(meta::kUid)) << c.name;
  }

  // The properties are those of the status the upload read, never a second look at the path: a
  // link put there since gives the file's map no link marker and no mode of its own.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
  meta::MetadataMap file;
  EXPECT_TRUE(fileMetaDataMatch(cfg, st, &file, object));
  EXPECT_FALSE(file.count(meta::kSymlink));
}

}  // namespace
}  // namespace bf
