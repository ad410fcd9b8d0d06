// What only the S3 listings do, against the local RADOS Gateway: segmented mode (first blocks
// listed without "0-", block objects left out), and failures before the first page: a bucket
// that does not exist leaves an existing list file alone, a store that cannot be reached creates
// none. The behaviour both stores share is in listing_test.cc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/stores/listing_fixture.h"

namespace bf::itest {
namespace {

using ListingS3 = ListingFixture<S3StoreTest>;

// First-block objects are listed without "0-"; one of a block or more has size -1; block
// objects are not listed. The bucket prefix sits after "0-" in a first-block name.
TEST_F(ListingS3, SegmentedModeListsFirstBlocks) {
  put("0-small", std::string(1023, 's'));
  for (const char* k : {"0-big", "0-pre/in"}) put(k, std::string(1024, 'b'));
  for (const char* k : {"1-0123abcd", "pre/plain"}) put(k, "x");
  for (const char* op : {"list", "listv2"}) {
    RunOutput r = list(op, {"-mode", "segmented", "-blocksize-kib", "1"});
    ASSERT_EQ(r.status, 0) << op << r.describe();
    std::vector<std::string> lines = splitLines(listed());
    ASSERT_EQ(lines.size(), 4u) << listed();
    EXPECT_EQ(lines[1].substr(0, 5), "0|-1|");
    EXPECT_EQ(lines[3].substr(0, 7), "2|1023|");
    EXPECT_EQ(namesOf(listed()), (std::vector<std::string>{"big", "pre/in", "small"})) << op;
  }
  RunOutput r = list("listv2", {"-mode", "segmented", "-blocksize-kib", "2", "-bprefix", "pre/"});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<std::string> lines = splitLines(listed());
  ASSERT_EQ(lines.size(), 2u) << listed();
  EXPECT_EQ(lines[1].substr(0, 7), "0|1024|");
  EXPECT_EQ(namesOf(listed()), std::vector<std::string>{"in"});
}

// A failure before the first page leaves an existing file (here a link) alone.
TEST_F(ListingS3, MissingBucketLeavesAnExistingFileAlone) {
  const std::string target = dir_.write("target.txt", "keep me");
  ASSERT_EQ(::symlink(target.c_str(), listPath().c_str()), 0);
  for (const char* op : ops()) {
    SCOPED_TRACE(op);
    RunOutput r = list(op, {"-vm", "2"}, {}, bucket_ + "-missing");
    EXPECT_EQ(r.status, 153) << r.describe();
    EXPECT_TRUE(contains(r.err, "Unable to list objects in bucket " + bucket_ + "-missing"))
        << r.err;
  }
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(listPath()));
}

// A store that cannot be reached: no file is created. (Azure writes the header first.)
TEST_F(ListingS3, UnreachableStoreCreatesNoFile) {
  endpoint_ = store().endpointVia("http://127.0.0.1:1");
  RunOutput r = list("listv2");
  endpoint_.clear();
  EXPECT_EQ(r.status, 235) << r.describe();
  EXPECT_FALSE(std::filesystem::exists(listPath()));
}

}  // namespace
}  // namespace bf::itest
