// What only the S3 "upload" does, against the local S3 store: a multipart upload, and a new mode
// under an unchanged ETag without -tagforge. The behaviour both stores share is in
// upload_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"

namespace bf::itest {
namespace {

class UploadS3 : public S3StoreTest {
 protected:
  std::string tag() const override { return "upl"; }
};

TEST_F(UploadS3, MultipartUploadIsByteIdentical) {
  // Four parts of 5 MiB (the multipart minimum) and a short fifth one.
  const std::string data = patternBytes(4 * 5 * 1024 * 1024 + 12345, 2);
  const std::string path = dir_.write("big", data);
  RunOutput r =
      run("upload", "big", path, {"-blocksize-kib", "5120", "-setetag", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "fileSize 20983865 maxUploadParts 10000 partSize 5242880")) << r.err;
  auto p = props("big");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->str("etag").ends_with("-5\"")) << p->str("etag");
  EXPECT_TRUE(body("big") == data) << "stored bytes differ";
  EXPECT_EQ(stampedEtag(path), p->str("etag"));
}

// The object's ETag, a new mode, and no -tagforge: the metadata comparison fails, so the data
// goes again, now with the file's properties (and without its attribute buffer).
TEST_F(UploadS3, NewModeUnderTheSameEtagWithoutTagforgeSendsTheDataAgain) {
  const std::string data = patternBytes(30000, 3);
  const std::string path = dir_.write("u", data);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  RunOutput r = run("upload", "u", path, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto first = props("u");
  ASSERT_TRUE(first);
  const std::string etag = first->str("etag");

  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  r = run("upload", "u", path, {"-E", etag.substr(1, etag.size() - 2), "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Uploaded file " + path)) << r.err;
  auto again = props("u");
  ASSERT_TRUE(again);
  EXPECT_EQ(metaValue(*again, "zel-mode"), std::to_string(S_IFREG | 0604));
  EXPECT_TRUE(metaValue(*again, "zel-uid"));
  EXPECT_FALSE(metaValue(*again, "zel-xattr-buf"));
  EXPECT_TRUE(body("u") == data);
}

}  // namespace
}  // namespace bf::itest
