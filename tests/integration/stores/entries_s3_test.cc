// "head" and "lookupts" on S3 against the local RADOS Gateway: the exact entry-creation command
// lines (recorded by the stand-in helpers), the properties text, directory decisions, the exit
// statuses of failing helpers, and the already-cached flag of lookups.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>

#include "src/connections/request_connection.h"
#include "src/ops/s3/lookup.h"
#include "src/ops/s3/stamping.h"
#include "tests/integration/stores/store_config.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"
#include "tests/support/scoped_env.h"

namespace bf::itest {
namespace {

class EntriesS3 : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "ent"; }

  // Puts an object and returns its ETag (as sent, with quotes) and stamp time.
  struct Put {
    std::string etag, stamp, lastModified, contentType;
  };
  Put put(const std::string& key, const std::string& data, std::vector<std::string> meta = {}) {
    JsonValue j = putAndHead(key, data, meta);
    Put p;
    p.etag = j.str("etag");
    p.lastModified = j.str("lastModified");
    p.contentType = j.str("contentType");
    // The program runs in this process's zone.
    p.stamp = localStampTime(utcSeconds(p.lastModified));
    return p;
  }

  std::vector<std::string> args(const std::string& op, const std::string& object,
                                const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-e", stores().s3Endpoint,
                                  "-a", stores().s3AccessKey,
                                  "-s", stores().s3SecretKey,
                                  "-b", bucket_,
                                  "-o", object,
                                  "-p", path,
                                  "-I", "5"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    return a;
  }

  // Runs blobferry with the given helper directory (default: the stand-ins) and collects the
  // recorded helper lines.
  RunOutput run(const std::vector<std::string>& a, std::string helperDir = {}) {
    std::remove(log().c_str());
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helperDir.empty() ? helpersDir() : helperDir},
             {"BLOBFERRY_HELPER_LOG", log()}};
    return runBlobferry(a, o);
  }
  std::string log() const { return dir_.file("helper.log"); }
  std::vector<std::string> helperLines() {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string cache(const std::string& rel) const { return dir_.file("cache/" + rel); }
  std::string cacheDir() const { return dir_.file("cache"); }
  int64_t prefixLen() const { return static_cast<int64_t>(cacheDir().size()) + 1; }

  TempDir dir_;
};

// ---- head -----------------------------------------------------------------------------------

TEST_F(EntriesS3, HeadNodeforgeCommandLines) {
  Put plain = put("d/file.txt", "hello world");
  Put link = put("d/link", "target", {"Zel-Symlink=1"});
  Put pre = put("pre/d/file.txt", "0123456789abcdef");
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  } cases[] = {
      {"plain",
       "d/file.txt",
       {},
       {"-s", "11", "-I", "5", "-L", std::to_string(prefixLen()), "-E", plain.etag, "-m",
        plain.stamp, "-P", cache("d"), "-K", "file.txt"}},
      {"verbose",
       "d/file.txt",
       {"-v", "-vm", "2"},
       {"-Q", "0", "-s", "11", "-I", "5", "-L", std::to_string(prefixLen()), "-E", plain.etag, "-m",
        plain.stamp, "-P", cache("d"), "-K", "file.txt"}},
      {"symlink",
       "d/link",
       {},
       {"-l", "-s", "6", "-I", "5", "-L", std::to_string(prefixLen()), "-E", link.etag, "-m",
        link.stamp, "-P", cache("d"), "-K", "link"}},
      // The bucket prefix is part of the key but not of the path: the length stays the same.
      {"bprefix",
       "d/file.txt",
       {"-bprefix", "pre/"},
       {"-s", "16", "-I", "5", "-L", std::to_string(prefixLen()), "-E", pre.etag, "-m", pre.stamp,
        "-P", cache("d"), "-K", "file.txt"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> extra = tc.extra;
    extra.push_back("-nodeforge");
    RunOutput r = run(args("head", tc.object, cache(tc.object), extra));
    ASSERT_EQ(r.status, 0) << tc.name << ": " << r.describe();
    EXPECT_EQ(helperLines(), std::vector<std::string>{nodeforgeLine(tc.want)}) << tc.name;
  }
  struct stat st;
  ASSERT_EQ(::stat(cache("d/file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16) << "entry of the last head";
}

TEST_F(EntriesS3, HeadSegmentedSizeFromMetadata) {
  Put good = put("0-seg", "x", {"Zel-Size=123456789012"});
  put("0-bad", "x", {"Zel-Size=12x"});
  put("0-none", "x");
  struct Case {
    const char* object;
    const char* wantSize;
    const char* wantLog;
  } cases[] = {
      {"seg", "123456789012", "head: contentLength: 123456789012 "},
      {"bad", "0", "head: error converting size: 12x"},
      {"none", "0", "head: metadata: <nil> "},
  };
  for (const auto& tc : cases) {
    RunOutput r = run(args("head", tc.object, cache(tc.object),
                           {"-mode", "segmented", "-nodeforge", "-v", "-vm", "2"}));
    ASSERT_EQ(r.status, 0) << tc.object << ": " << r.describe();
    std::vector<std::string> lines = helperLines();
    ASSERT_EQ(lines.size(), 1u) << tc.object;
    EXPECT_NE(lines[0].find("\"-s\" \"" + std::string(tc.wantSize) + "\" \"-I\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(r.err.find(tc.wantLog), std::string::npos) << r.err;
  }
  (void)good;
}

TEST_F(EntriesS3, HeadOfMissingObjectNamesItWithoutBlockPrefix) {
  for (bool segmented : {false, true}) {
    std::vector<std::string> extra = {"-nodeforge", "-v", "-vm", "2"};
    if (segmented) extra.insert(extra.end(), {"-mode", "segmented"});
    RunOutput r = run(args("head", "missing", cache("missing"), extra));
    EXPECT_EQ(r.status, 136) << r.describe();
    EXPECT_NE(r.err.find("\"Unable to head objects missing\""), std::string::npos) << r.err;
    EXPECT_TRUE(helperLines().empty());
  }
}

TEST_F(EntriesS3, HeadPropertiesTextReplacesTheFile) {
  Put big = put("big", "some longer content", {"Colour=blue", "Note=say \"hi\""});
  Put small = put("small", "");
  const std::string out = dir_.file("props");
  ASSERT_EQ(run(args("head", "big", out)).status, 0);
  std::string first = readFile(out);
  EXPECT_NE(first.find("  ContentLength: 19,\n"), std::string::npos) << first;
  EXPECT_NE(first.find("  Metadata: {\n"), std::string::npos) << first;
  EXPECT_NE(first.find("    Colour: \"blue\""), std::string::npos) << first;
  EXPECT_NE(first.find("    Note: \"say \\\"hi\\\"\""), std::string::npos) << first;

  RunOutput r = run(args("head", "small", out));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(helperLines().empty()) << "no helper without -nodeforge";
  // Everything the gateway sends for a plain object, checked against the independent client.
  std::string lm = small.lastModified;  // "2024-01-02T03:04:05.000Z"
  std::string quotedETag = "\"\\\"" + small.etag.substr(1, small.etag.size() - 2) + "\\\"\"";
  EXPECT_EQ(readFile(out),
            "{\n"
            "  AcceptRanges: \"bytes\",\n"
            "  ContentLength: 0,\n"
            "  ContentType: \"" +
                small.contentType +
                "\",\n"
                "  ETag: " +
                quotedETag +
                ",\n"
                "  LastModified: " +
                lm.substr(0, 10) + " " + lm.substr(11, 8) +
                " +0000 UTC\n"
                "}");
  (void)big;
  // A device has no length to cut: the text goes to it as to a file.
  EXPECT_EQ(run(args("head", "small", "/dev/null")).status, 0);
}

// The properties file cannot be opened: a missing directory, or a symbolic link at the path,
// which is never written through.
TEST_F(EntriesS3, HeadOutputFileCannotBeOpened) {
  put("o", "x");
  const std::string victim = dir_.write("victim", "victim's bytes");
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : {Case{dir_.file("no/such/dir/props"), ENOENT}, Case{link, ELOOP}}) {
    SCOPED_TRACE(c.path);
    RunOutput r = run(args("head", "o", c.path, {"-v", "-vm", "2"}));
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_NE(r.err.find("Unable to create or open file " + c.path), std::string::npos) << r.err;
  }
  EXPECT_EQ(readFile(victim), "victim's bytes");
}

// Helpers that fail in every way a run can fail; the exit status follows the helper's.
TEST_F(EntriesS3, HelperFailureStatuses) {
  put("f", "data");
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
    const std::string path = helpers.file("nodeforge");
    std::remove(path.c_str());
    if (tc.script) {
      helpers.write("nodeforge", std::string("#!/bin/sh\n") + tc.script + "\n");
      ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    for (const char* op : {"head", "lookupts"}) {
      std::vector<std::string> extra = {"-v", "-vm", "2"};
      if (std::string(op) == "head") extra.push_back("-nodeforge");
      RunOutput r = run(args(op, "f", cache("f"), extra), helpers.path());
      EXPECT_EQ(r.status, tc.want) << tc.name << " " << op << ": " << r.describe();
      EXPECT_NE(r.err.find("Unable to exec nodeforge"), std::string::npos) << r.err;
    }
  }
}

// ---- lookupts -------------------------------------------------------------------------------

TEST_F(EntriesS3, LookupFileDirectoryAndPreference) {
  Put a = put("a", "12345");
  put("a/x", "inside");
  put("only/y", "inside");
  Put marker = put("m/", "");
  const std::string len = std::to_string(prefixLen());
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::string> extra;
    std::vector<std::string> want;
    bool headSent;
  } cases[] = {
      {"file wins without -D",
       "a",
       {},
       {"-s", "5", "-I", "5", "-L", len, "-E", a.etag, "-m", a.stamp, "-P", cacheDir(), "-K", "a"},
       true},
      {"-D prefers the directory",
       "a",
       {"-D"},
       {"-d", "-I", "5", "-L", len, "-P", cacheDir(), "-K", "a"},
       false},
      {"directory only",
       "only",
       {},
       {"-d", "-I", "5", "-L", len, "-P", cacheDir(), "-K", "only"},
       true},
      {"directory name with slash",
       "only/",
       {"-v", "-vm", "2"},
       {"-Q", "0", "-d", "-I", "5", "-L", len, "-P", cacheDir(), "-K", "only"},
       true},
      // A directory marker object is an object: a file entry; the +1 makes up for the slash
      // that the key has and the path has not, so the length is that of the other entries.
      {"marker object",
       "m/",
       {},
       {"-s", "0", "-I", "5", "-L", len, "-E", marker.etag, "-m", marker.stamp, "-P", cacheDir(),
        "-K", "m"},
       true},
  };
  for (const auto& tc : cases) {
    std::filesystem::remove_all(cacheDir());  // each case creates its entry afresh
    std::string path = cache(tc.object);
    if (path.back() == '/') path.pop_back();
    std::vector<std::string> extra = tc.extra;
    extra.push_back("-http-debug");
    RunOutput r = run(args("lookupts", tc.object, path, extra));
    ASSERT_EQ(r.status, 0) << tc.name << ": " << r.describe();
    EXPECT_EQ(helperLines(), std::vector<std::string>{nodeforgeLine(tc.want)}) << tc.name;
    EXPECT_EQ(r.out.find("HEAD /" + bucket_) != std::string::npos, tc.headSent) << tc.name;
  }
}

TEST_F(EntriesS3, LookupOfCurrentFileRunsNoHelper) {
  Put a = put("cur", "abc");
  std::string secs = std::to_string(utcSeconds(a.lastModified));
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
    RunOutput r = run(args("lookupts", "cur", cache("cur"), tc.extra));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(helperLines().size(), tc.helperRuns ? 1u : 0u) << tc.extra[1] << tc.extra[3];
  }
}

TEST_F(EntriesS3, LookupOfNothingIsANotFoundDebugLine) {
  for (bool segmented : {false, true}) {
    std::vector<std::string> extra = {"-v", "-vm", "1"};  // error lines only
    if (segmented) extra.insert(extra.end(), {"-mode", "segmented"});
    RunOutput r = run(args("lookupts", "nothing", cache("nothing"), extra));
    EXPECT_EQ(r.status, 136) << r.describe();
    EXPECT_EQ(r.err.find("neither"), std::string::npos) << "not an error line: " << r.err;
    extra[2] = "2";  // and debug lines
    r = run(args("lookupts", "nothing", cache("nothing"), extra));
    EXPECT_EQ(r.status, 136) << r.describe();
    EXPECT_NE(r.err.find("lookupts: neither file nor directory exist"), std::string::npos) << r.err;
    std::string key = segmented ? "0-nothing" : "nothing";
    EXPECT_NE(r.err.find("lookupts: no object found, trying as directory: " + key),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(helperLines().empty());
  }
}

TEST_F(EntriesS3, LookupRefusedHeadSendsNoListing) {
  put("x/y", "z");
  std::vector<std::string> a = args("lookupts", "x", cache("x"), {"-http-debug", "-v", "-vm", "2"});
  a[5] = "not-the-secret";
  RunOutput r = run(a);
  EXPECT_EQ(r.status, 147) << r.describe();
  EXPECT_NE(r.err.find("Unable to head object x"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("list-type=2"), std::string::npos) << "listing sent after a refusal";
  EXPECT_EQ(r.err.find("not-the-secret"), std::string::npos) << "secret in the log";
}

// The already-cached flag that the bulk download passes, with a helper that answers on "-C".
TEST_F(EntriesS3, LookupAlreadyCachedFlag) {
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
      {"file", "1\n", true}, {"file", " 3 ", true},  {"file", "0", false},
      {"file", "2", false},  {"file", "yes", false}, {"dir", "0", true},  // directories: always
  };
  for (const auto& tc : cases) {
    helpers.write("nodeforge", std::string("#!/bin/sh\nprintf '") + tc.output + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    config c = localStoreConfig(false, bucket_);
    c.objectName = tc.object;
    c.filePath = cache(tc.object);
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    bool flag = !tc.want;
    EXPECT_EQ(lookupts(c, conn, &flag), nullptr) << tc.object;
    EXPECT_EQ(flag, tc.want) << tc.object << " output '" << tc.output << "'";
  }
}

}  // namespace
}  // namespace bf::itest
