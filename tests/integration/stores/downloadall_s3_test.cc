// What only the S3 "downloadall" does, against the local RADOS Gateway: a directory marker
// object ("e/", no bytes) of the bucket becomes a directory entry and counts as one. (On Azure an
// empty marker with nothing under it is no entry.) The behaviour both stores share is in
// downloadall_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Keys that are not canonical cache paths ("c0//x", "dot/./x") would land on the cache file of
// another key ("c0/x", "dot/x"): they are counted failed, named in the log, and never written,
// so each file holds its own object's bytes and stamp.
TEST_F(DownloadAllS3, KeysThatAreNotCanonicalPathsAreRefused) {
  put("c0/x", "the object c0/x");
  put("c0//x", "the object c0//x");
  put("dot/x", "the object dot/x");
  put("dot/./x", "the object dot/./x");
  auto bareEtag = [this](const std::string& key) {
    std::string e = stampOf(key).etag;
    e.erase(std::remove(e.begin(), e.end(), '"'), e.end());
    return e;
  };
  const std::string own = bareEtag("c0/x");
  const std::string other = bareEtag("c0//x");
  RunOutput r = download({"-failed-list", "-download-threads", "8", "-v", "-vm", "1"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cache("c0/x")), "the object c0/x");
  EXPECT_EQ(readFile(cache("dot/x")), "the object dot/x");
  for (const char* key : {"c0//x", "dot/./x"}) {
    EXPECT_TRUE(contains(
        r.err, std::string("Object-list download: \"") + key + "\" is not a canonical name"))
        << r.err;
  }
  // The stamp of c0/x is the one of its own object.
  EXPECT_TRUE(contains(helperText(), own)) << helperText();
  EXPECT_FALSE(contains(helperText(), other)) << helperText();
  std::vector<std::string> failed = fileLines(failedListOf(r.out));
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{cache("c0//x"), cache("dot/./x")}));
  EXPECT_TRUE(contains(r.out, progressLine(2, 4, 2, 0, 31))) << r.out;
}

}  // namespace
}  // namespace bf::itest
