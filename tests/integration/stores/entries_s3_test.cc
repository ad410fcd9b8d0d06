// What only "head" and "lookupts" on S3 do, against the local RADOS Gateway: the size of a
// segmented entry from the object's metadata, the properties text that "head" without -nodeforge
// writes, a directory marker object, which is an object like any other, and a refused HEAD, after
// which no listing is sent. The behaviour both
// stores share is in entries_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/ops/common/stamp_time.h"
#include "src/ops/s3/lookup.h"
#include "tests/integration/stores/entries_fixture.h"

namespace bf::itest {
namespace {

using EntriesS3 = EntriesFixture<S3StoreTest>;

// a with the value of option `name` replaced.
std::vector<std::string> withOption(std::vector<std::string> a, const std::string& name,
                                    const std::string& value) {
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == name) a[i + 1] = value;
  }
  return a;
}

// ---- head -----------------------------------------------------------------------------------

TEST_F(EntriesS3, HeadSegmentedSizeFromMetadata) {
  put("0-seg", "x", {"Zel-Size=123456789012"});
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
    RunOutput r =
        run(entryArgs("head", tc.object, {"-mode", "segmented", "-nodeforge", "-v", "-vm", "2"}));
    ASSERT_EQ(r.status, 0) << tc.object << ": " << r.describe();
    std::vector<std::string> lines = helperLines();
    ASSERT_EQ(lines.size(), 1u) << tc.object;
    EXPECT_NE(lines[0].find("\"-s\" \"" + std::string(tc.wantSize) + "\" \"-I\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(r.err.find(tc.wantLog), std::string::npos) << r.err;
  }
}

TEST_F(EntriesS3, HeadPropertiesTextReplacesTheFile) {
  put("big", "some longer content", {"Colour=blue", "Note=say \"hi\""});
  Stamped small = putStamped("small", "");
  const std::string out = dir_.file("props");
  ASSERT_EQ(run(objectArgs("head", "big", out)).status, 0);
  std::string first = readFile(out);
  EXPECT_NE(first.find("  ContentLength: 19,\n"), std::string::npos) << first;
  EXPECT_NE(first.find("  Metadata: {\n"), std::string::npos) << first;
  EXPECT_NE(first.find("    Colour: \"blue\""), std::string::npos) << first;
  EXPECT_NE(first.find("    Note: \"say \\\"hi\\\"\""), std::string::npos) << first;

  RunOutput r = run(objectArgs("head", "small", out));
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
  // A device has no length to cut: the text goes to it as to a file.
  EXPECT_EQ(run(objectArgs("head", "small", "/dev/null")).status, 0);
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
    RunOutput r = run(objectArgs("head", "o", c.path, {"-v", "-vm", "2"}));
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_NE(r.err.find("Unable to create or open file " + c.path), std::string::npos) << r.err;
  }
  EXPECT_EQ(readFile(victim), "victim's bytes");
}

// ---- lookupts -------------------------------------------------------------------------------

// A directory marker object is an object: a file entry; the +1 of -L makes up for the slash that
// the key has and the path has not, so the length is that of the other entries.
TEST_F(EntriesS3, LookupOfAMarkerObjectIsAFileEntry) {
  Stamped marker = putStamped("m/", "");
  RunOutput r = run(entryArgs("lookupts", "m/", {}));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(helperLines(), std::vector<std::string>{
                               nodeforgeLine({"-s", "0", "-I", "5", "-L", len(), "-E", marker.etag,
                                              "-m", marker.stamp, "-P", cacheDir(), "-K", "m"})});
}

// A key the store refuses ends the lookup with 147 at the refused HEAD: no listing follows, and
// the key stays out of the log.
TEST_F(EntriesS3, LookupRefusedHeadSendsNoListing) {
  put("x/y", "z");
  const std::string wrongKey = "bm90LXRoZS1zZWNyZXQtbm90LXRoZS1zZWNyZXQ=";
  RunOutput r = run(
      withOption(entryArgs("lookupts", "x", {"-http-debug", "-v", "-vm", "2"}), "-s", wrongKey));
  EXPECT_EQ(r.status, 147) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to head object x")) << r.err;
  EXPECT_FALSE(contains(r.out, "list-type=2")) << "listing sent after a refusal";
  EXPECT_FALSE(contains(r.out + r.err, wrongKey)) << "key in the log";
}

}  // namespace
}  // namespace bf::itest
