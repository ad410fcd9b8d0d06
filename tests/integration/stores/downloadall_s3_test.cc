// What only the S3 "downloadall" does, against the local RADOS Gateway: a directory marker
// object ("e/", no bytes) of the bucket becomes a directory entry and counts as one. (On Azure an
// empty marker with nothing under it is no entry.) The behaviour both stores share is in
// downloadall_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/integration/stores/downloadall_fixture.h"

namespace bf::itest {
namespace {

using DownloadAllS3 = DownloadAllFixture<S3StoreTest>;

TEST_F(DownloadAllS3, DirectoryMarkerObjectBecomesADirectory) {
  put("top.txt", "top");
  put("e/", "");
  RunOutput r = download({"-failed-list"});
  ASSERT_EQ(r.status, 0) << r.describe();
  struct stat st {};
  EXPECT_TRUE(::stat(cache("e").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_EQ(readFile(cache("top.txt")), "top");
  EXPECT_EQ(failedListOf(r.out), "") << r.out;
  // Both entries processed of 2 lines, none failed or cached, and the bytes of the file.
  EXPECT_TRUE(contains(r.out, progressLine(2, 2, 0, 0, 3) + kDone)) << r.out;
}

}  // namespace
}  // namespace bf::itest
