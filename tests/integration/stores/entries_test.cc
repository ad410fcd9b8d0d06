// "head -nodeforge" and "lookupts" on both stores: the exact entry-creation command lines
// (recorded by the stand-in helpers), the file/directory decision with and without -D, lookups
// of current entries and of nothing, the exit statuses of failing helpers, and the
// already-cached flag of lookups. What only one store does is in entries_s3_test.cc and
// azure_entries_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/ops/azure/lookup.h"
#include "src/ops/s3/lookup.h"
#include "tests/integration/stores/entries_fixture.h"
#include "tests/integration/stores/store_config.h"
#include "tests/support/scoped_env.h"

namespace bf::itest {
namespace {

using Entries = EntriesFixture<StoreParamTest>;

// ---- head -----------------------------------------------------------------------------------

TEST_P(Entries, HeadNodeforgeCommandLines) {
  Stamped plain = putStamped("d/file.txt", "hello world");
  Stamped link = putStamped("d/link", "target", {"zel-symlink=true"});
  Stamped pre = putStamped("pre/d/file.txt", "0123456789abcdef");
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::string> extra;
    std::vector<std::string> want;
    off_t size;  // of the entry: a placeholder of the object's size
  } cases[] = {
      {"plain",
       "d/file.txt",
       {},
       {"-s", "11", "-I", "5", "-L", len(), "-E", plain.etag, "-m", plain.stamp, "-P", cache("d"),
        "-K", "file.txt"},
       11},
      {"verbose",
       "d/file.txt",
       {"-v", "-vm", "2"},
       {"-Q", "0", "-s", "11", "-I", "5", "-L", len(), "-E", plain.etag, "-m", plain.stamp, "-P",
        cache("d"), "-K", "file.txt"},
       11},
      {"symlink",
       "d/link",
       {},
       {"-l", "-s", "6", "-I", "5", "-L", len(), "-E", link.etag, "-m", link.stamp, "-P",
        cache("d"), "-K", "link"},
       6},
      // The bucket prefix is part of the key but not of the path: the length stays the same.
      {"bprefix",
       "d/file.txt",
       {"-bprefix", "pre/"},
       {"-s", "16", "-I", "5", "-L", len(), "-E", pre.etag, "-m", pre.stamp, "-P", cache("d"), "-K",
        "file.txt"},
       16},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(cacheDir());
    std::vector<std::string> extra = tc.extra;
    extra.push_back("-nodeforge");
    RunOutput r = run(entryArgs("head", tc.object, extra));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(helperLines(), std::vector<std::string>{nodeforgeLine(tc.want)});
    EXPECT_EQ(lstatOf(cache(tc.object)).st_size, tc.size);
  }
}

TEST_P(Entries, HeadOfMissingObjectNamesItWithoutBlockPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"-nodeforge", {"-nodeforge"}},
      {"-nodeforge, segmented", {"-nodeforge", "-mode", "segmented"}},
      {"without -nodeforge", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> extra = {"-v", "-vm", "2"};
    extra.insert(extra.end(), tc.extra.begin(), tc.extra.end());
    RunOutput r = run(entryArgs("head", "missing", extra));
    EXPECT_EQ(r.status, 136) << r.describe();
    EXPECT_TRUE(contains(r.err, "\"Unable to head objects missing\"")) << r.err;
    EXPECT_TRUE(helperLines().empty());
  }
}

// Helpers that fail in every way a run can fail; the exit status follows the helper's.
TEST_P(Entries, HelperFailureStatuses) {
  put("f", "data");
  put("dir/x", "data");
  TempDir helpers;
  struct Case {
    const char* name;
    const char* script;  // null: no helper at all
    int want;
  } cases[] = {
      {"exit 7", "exit 7", 7},       {"exit 22", "exit 22", 22}, {"exit 200", "exit 200", 134},
      {"signal", "kill -9 $$", 255},  // -1 of a signalled helper, low eight bits
      {"missing", nullptr, 134},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = helpers.file("nodeforge");
    std::remove(path.c_str());
    if (tc.script) {
      helpers.write("nodeforge", std::string("#!/bin/sh\n") + tc.script + "\n");
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // A file entry by head and by lookup, and a directory entry by lookup.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"head", "f"}, {"lookupts", "f"}, {"lookupts", "dir"}};
    for (const auto& [op, object] : runs) {
      std::vector<std::string> extra = {"-v", "-vm", "2"};
      if (op == "head") extra.push_back("-nodeforge");
      RunOutput r = run(entryArgs(op, object, extra), helpers.path());
      EXPECT_EQ(r.status, tc.want) << op << " " << object << ": " << r.describe();
      EXPECT_TRUE(contains(r.err, "Unable to exec nodeforge")) << r.err;
    }
  }
}

// ---- lookupts -------------------------------------------------------------------------------

TEST_P(Entries, LookupFileDirectoryAndPreference) {
  Stamped a = putStamped("a", "12345");
  put("a/x", "inside");
  put("only/y", "inside");
  Stamped link = putStamped("ln", "target", {"zel-symlink=true"});
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::string> extra;
    std::vector<std::string> want;
    bool propsAsked;  // the object's properties were asked for
  } cases[] = {
      {"file wins without -D",
       "a",
       {},
       {"-s", "5", "-I", "5", "-L", len(), "-E", a.etag, "-m", a.stamp, "-P", cacheDir(), "-K",
        "a"},
       true},
      {"-D prefers the directory",
       "a",
       {"-D"},
       {"-d", "-I", "5", "-L", len(), "-P", cacheDir(), "-K", "a"},
       false},
      {"directory only",
       "only",
       {},
       {"-d", "-I", "5", "-L", len(), "-P", cacheDir(), "-K", "only"},
       true},
      {"directory name with slash",
       "only/",
       {"-v", "-vm", "2"},
       {"-Q", "0", "-d", "-I", "5", "-L", len(), "-P", cacheDir(), "-K", "only"},
       true},
      {"link",
       "ln",
       {},
       {"-l", "-s", "6", "-I", "5", "-L", len(), "-E", link.etag, "-m", link.stamp, "-P",
        cacheDir(), "-K", "ln"},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(cacheDir());  // each case creates its entry afresh
    std::vector<std::string> extra = tc.extra;
    extra.push_back("-http-debug");
    RunOutput r = run(entryArgs("lookupts", tc.object, extra));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(helperLines(), std::vector<std::string>{nodeforgeLine(tc.want)});
    EXPECT_EQ(contains(r.out, "HEAD " + store().bucketPath(bucket_)), tc.propsAsked)
        << r.out.substr(0, 3000);
  }
}

TEST_P(Entries, LookupOfCurrentFileRunsNoHelper) {
  Stamped a = putStamped("cur", "abc");
  const std::string secs = std::to_string(a.seconds);
  struct Case {
    std::vector<std::string> extra;
    bool helperRuns;
  } cases[] = {
      {{"-T", secs, "-E", a.etag}, false},
      {{"-T", secs, "-E", "none"}, false},
      {{"-T", secs, "-E", "\"other\""}, true},
      {{"-T", "1", "-E", a.etag}, true},
      {{"-T", secs, "-E", a.etag, "-setetag"}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.extra));
    RunOutput r = run(entryArgs("lookupts", "cur", tc.extra));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(helperLines().size(), tc.helperRuns ? 1u : 0u);
  }
}

// Nothing there: not found, written to the debug log only.
TEST_P(Entries, LookupOfNothingIsANotFoundDebugLine) {
  for (bool segmented : {false, true}) {
    SCOPED_TRACE(segmented ? "segmented" : "plain");
    std::vector<std::string> extra = {"-v", "-vm", "1"};  // error lines only
    if (segmented) extra.insert(extra.end(), {"-mode", "segmented"});
    RunOutput r = run(entryArgs("lookupts", "nothing", extra));
    EXPECT_EQ(r.status, 136) << r.describe();
    EXPECT_FALSE(contains(r.err, "neither")) << "not an error line: " << r.err;
    extra[2] = "2";  // and debug lines
    r = run(entryArgs("lookupts", "nothing", extra));
    EXPECT_EQ(r.status, 136) << r.describe();
    const std::string who = store().logWord("lookupts");
    EXPECT_TRUE(contains(r.err, who + ": neither file nor directory exist")) << r.err;
    // A segmented name is looked for as its first block.
    const std::string key = segmented ? "0-nothing" : "nothing";
    EXPECT_TRUE(contains(r.err, who + ": no object found, trying as directory: " + key)) << r.err;
    EXPECT_TRUE(helperLines().empty());
  }
}

// The already-cached flag that the bulk download passes, with a helper that answers on "-C".
TEST_P(Entries, LookupAlreadyCachedFlag) {
  put("file", "abc");
  put("dir/inner", "abc");
  TempDir helpers;
  const std::string script = helpers.file("nodeforge");
  testutil::ScopedEnv helperDir("BLOBFERRY_HELPER_DIR", helpers.path());
  struct Case {
    const char* object;
    const char* output;
    bool want;
  } cases[] = {
      {"file", "1\n", true},  {"file", " 3 ", true}, {"file", "0", false}, {"file", "2", false},
      {"file", "yes", false}, {"file", "x", false},  {"dir", "0", true},  // directories: always
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.object) + " output '" + tc.output + "'");
    helpers.write("nodeforge", std::string("#!/bin/sh\nprintf '") + tc.output + "'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    config c = localStoreConfig(store().az, bucket_);
    c.objectName = tc.object;
    c.filePath = cache(tc.object);
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    bool flag = !tc.want;
    EXPECT_EQ(store().az ? azLookupts(c, conn, &flag) : lookupts(c, conn, &flag), nullptr);
    EXPECT_EQ(flag, tc.want);
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(Entries);

}  // namespace
}  // namespace bf::itest
