// "list" and "listv2" on both stores: the list file's bytes compared with what the independent
// client lists, page boundaries (-max-keys, ZELCOS_MAXKEYS) seen through -D, delimiter, bucket
// prefix, awkward names, a replaced file, the name-only form of the bulk download, and list files
// that cannot be written. What only one store does is in listing_s3_test.cc and
// azure_listing_test.cc; the page writer's own rules in listing_page_writer_test.cc.
#include "src/ops/s3/listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/ops/azure/listing.h"
#include "src/ops/common/list_file.h"
#include "src/ops/common/stamp_time.h"
#include "tests/integration/stores/listing_fixture.h"
#include "tests/integration/stores/store_config.h"

namespace bf::itest {
namespace {

using Listing = ListingFixture<StoreParamTest>;

TEST_P(Listing, EmptyBucketGivesTheHeaderOnly) {
  for (const char* op : ops()) {
    SCOPED_TRACE(op);
    RunOutput r = list(op);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(listed(), kHeader);
  }
  EXPECT_EQ(kHeader.size(), 85u);
}

// Names that a line-oriented file must carry: line breaks, "%", "|", blanks at either end or
// alone, control bytes and text beyond ASCII. Listed in one request and over several pages, so
// that the index must run on across them.
TEST_P(Listing, AwkwardNamesOverSeveralPagesMatchTheIndependentClient) {
  std::vector<std::string> keys = {"a",        "nl\nx",      "two\n\nbreaks", "  lead", "tail ",
                                   "a b",      "p|q|",       "100%",          "%41",    "%0A",
                                   "é/ü",      "日本",       "tab\tx",        "d/x",    "plain",
                                   "per%cent", "with blank", "caf\xC3\xA9",   "z/deep"};
  // Two names for S3 alone: Azure's independent client leaves the character reference of a
  // carriage return undecoded, and blobferry's Azure listing drops a name of blanks alone.
  if (!store().az) keys.insert(keys.end(), {"cr\rx", " "});
  for (const std::string& k : keys) put(k, k);
  const std::string expected = expectedFromClient();
  ASSERT_EQ(splitLines(expected).size(), keys.size() + 1);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"one request", {}, {}},
      {"-max-keys 3", {"-max-keys", "3"}, {}},
      {"ZELCOS_MAXKEYS 2", {}, {{"ZELCOS_MAXKEYS", "2"}}},
  };
  for (const char* op : ops()) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(op) + ", " + tc.name);
      RunOutput r = list(op, tc.extra, tc.env);
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(listed(), expected);
    }
  }
  std::vector<std::string> names = namesOf(listed());
  for (const char* name : {"nl%0Ax", "100%25", "%2541", "p|q|", "  lead", "per%25cent"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

// Objects a, b, d and d/x with the delimiter "/": the store lists a, b, d and then the
// directory d/. -D leaves d out only when d/ comes on the same page, so the page size that
// reached the store shows in the file.
TEST_P(Listing, PageSizeFromMaxKeysAndEnvironmentShowsThroughPreferDir) {
  for (const char* k : {"a", "b", "d", "d/x"}) put(k, "x");
  struct Case {
    const char* op;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> names;
  };
  const std::vector<std::string> split = {"a", "b", "d", "d/"};
  const std::vector<std::string> samePage = {"a", "b", "d/"};
  const std::vector<Case> cases = {
      {"listv2", {"-max-keys", "3"}, {}, split},
      {"listv2", {"-max-keys", "4"}, {}, samePage},
      {"listv2", {}, {}, samePage},
      {"listv2", {}, {{"ZELCOS_MAXKEYS", "3"}}, split},
      {"listv2", {"-max-keys", "1000"}, {{"ZELCOS_MAXKEYS", "3"}}, split},
      {"listv2", {"-max-keys", "1"}, {}, split},
      {"list", {"-max-keys", "3"}, {}, split},
      {"list", {}, {}, samePage},
      {"list", {}, {{"ZELCOS_MAXKEYS", "3"}}, split},
  };
  for (const Case& tc : cases) {
    if (!hasOp(tc.op)) continue;
    SCOPED_TRACE(std::string(tc.op) + " " + ::testing::PrintToString(tc.extra) + " " +
                 ::testing::PrintToString(tc.env));
    std::vector<std::string> a = {"-delimiter", "/", "-D"};
    a.insert(a.end(), tc.extra.begin(), tc.extra.end());
    RunOutput r = list(tc.op, a, tc.env);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(namesOf(listed()), tc.names);
    // Objects come first on each page, then its directories; the index counts both.
    std::vector<std::string> lines = splitLines(listed());
    EXPECT_EQ(lines.back(), std::to_string(tc.names.size() - 1) + "|||||||d/");
  }
}

TEST_P(Listing, DelimiterRollsNamesUpIntoDirectories) {
  for (const char* k : {"a", "d/x", "d/y", "e/f/g"}) put(k, k);
  // The object line of "a" as the flat listing has it, then the two directories.
  const std::string want =
      kHeader + lineOf(clientListing().at(0), 0) + "1|||||||d/\n" + "2|||||||e/\n";
  ASSERT_EQ(clientListing().at(0).name, "a");
  for (const char* op : ops()) {
    SCOPED_TRACE(op);
    RunOutput r = list(op, {"-delimiter", "/"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(listed(), want);
  }
  RunOutput r = list("listv2", {"-delimiter", "/", "-prefix", "e/"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(listed(), kHeader + "0|||||||e/f/\n");
}

// The bucket prefix is part of listv2's listing prefix and comes off every name. "list" lists
// the whole bucket: a name outside the bucket prefix belongs to no entry of the fileset and is
// left out rather than cut to a wrong name.
TEST_P(Listing, BucketPrefixIsRemovedAndBoundsTheListing) {
  for (const char* k : {"pre/a/b", "pre/c", "pre/d", "pre/d/e", "prefix-other", "other/z", "pr"}) {
    put(k, "x");
  }
  struct Case {
    const char* op;
    std::vector<std::string> extra;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"listv2", {"-bprefix", "pre/"}, {"a/b", "c", "d", "d/e"}},
      {"listv2", {"-bprefix", "pre/", "-prefix", "d"}, {"d", "d/e"}},
      {"listv2", {"-bprefix", "pre/", "-delimiter", "/"}, {"c", "d", "a/", "d/"}},
      // -D compares names with directories on the same footing, bucket prefix on both.
      {"listv2", {"-bprefix", "pre/", "-delimiter", "/", "-D"}, {"c", "a/", "d/"}},
      {"list", {"-bprefix", "pre/"}, {"a/b", "c", "d", "d/e"}},
      {"list", {"-bprefix", "pre/", "-prefix", "pre/d/"}, {"d/e"}},
  };
  for (const Case& tc : cases) {
    if (!hasOp(tc.op)) continue;
    SCOPED_TRACE(std::string(tc.op) + " " + ::testing::PrintToString(tc.extra));
    RunOutput r = list(tc.op, tc.extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(namesOf(listed()), tc.names);
  }
}

TEST_P(Listing, ExistingFileIsReplacedAndVerboseLogShowsEachLine) {
  put("only", "x");
  std::ofstream(listPath()) << std::string(4096, 'z');
  RunOutput r = list("listv2", {"-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<std::string> lines = splitLines(listed());
  ASSERT_EQ(lines.size(), 2u) << listed();
  EXPECT_EQ(lines[0] + "\n", kHeader);
  EXPECT_TRUE(contains(r.err, lines[1])) << r.err;
}

// A list file that cannot be opened or written ends the request with the system's error number;
// a link at the path is never followed.
TEST_P(Listing, ListFileThatCannotBeWritten) {
  put("a", "x");
  const std::string target = dir_.write("target.txt", "keep me");
  ASSERT_EQ(::symlink(target.c_str(), listPath().c_str()), 0);
  for (const char* op : ops()) {
    SCOPED_TRACE(op);
    RunOutput r = list(op, {"-vm", "2"});
    EXPECT_EQ(r.status, ELOOP) << r.describe();
    EXPECT_TRUE(contains(r.err, "Unable to create or open file " + listPath())) << r.err;
  }
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(listPath()));

  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir_.file("no/such/dir/list.txt"), ENOENT, "Unable to create or open file "},
      {"/dev/full", ENOSPC, "Unable to write header to the file "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    RunOutput r = run(args("listv2", {"-vm", "2", "-p", tc.path}));
    EXPECT_EQ(r.status, tc.status) << r.describe();
    EXPECT_TRUE(contains(r.err, tc.message + tc.path)) << r.err;
  }
}

// The name-only form, as the bulk download asks for it.
TEST_P(Listing, NameOnlyFormForTheBulkDownload) {
  config c = localStoreConfig(store().az, bucket_);
  c.filePath = listPath();
  c.keyNameOnly = true;
  c.maxKeys = 2;
  c.delimiter = "/";
  RequestConnection conn;
  ASSERT_EQ(obtainConnection(c, &conn), nullptr);
  auto listNames = [&] { return store().az ? azListv2(c, conn) : listv2(c, conn); };
  Err e = listNames();
  ASSERT_EQ(e, nullptr) << errText(e);
  EXPECT_EQ(listed(), "");

  for (const char* k : {"x%y", "d/z", "n\nl"}) put(k, "x");
  e = listNames();
  ASSERT_EQ(e, nullptr) << errText(e);
  // Two names a page: d/ and n<LF>l, then x%y; each page's objects come before its directories.
  EXPECT_EQ(listed(), "n%0Al\nd/\nx%25y\n");
}

BF_INSTANTIATE_ON_BOTH_STORES(Listing);

}  // namespace
}  // namespace bf::itest
