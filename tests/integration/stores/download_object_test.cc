// The "download" operation of the built program against the local S3 store: whole objects in
// parallel parts, byte ranges and their rounding, the -m newer-object check, shrunken objects,
// -rename, the inode check, empty objects, stamping command lines and the server's file slot.
// Objects are prepared and checked with the independent client; the stand-in helpers stamp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "src/util/timefmt.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/test_values.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/server_process.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Download : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bucket_ = uniqueBucketName("dl");
    RunOutput r = storeClient({"s3", "mb", bucket_});
    ASSERT_EQ(r.status, 0) << r.describe();
    made_ = true;
  }
  void TearDown() override {
    if (made_) storeClient({"s3", "rb", bucket_, "--force"});
  }

  void put(const std::string& key, const std::string& data, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"s3", "put", bucket_, key, "-"};
    a.insert(a.end(), extra.begin(), extra.end());
    storeClientOk(a, data);
  }

  // The object's ETag and its Last-Modified as a stamp time on a UTC host.
  void objectStamp(const std::string& key, std::string* etag, std::string* time) {
    auto j = JsonValue::parse(storeClientOk({"s3", "head", bucket_, key}));
    ASSERT_TRUE(j.has_value());
    *etag = j->str("etag");
    std::string iso = j->str("lastModified");  // 2024-01-02T03:04:05.000Z
    ASSERT_GE(iso.size(), 19u) << iso;
    *time = iso.substr(0, 19) + "Z";
  }

  std::vector<std::string> args(const std::string& key, const std::string& path,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-e", stores().s3Endpoint,
                                  "-a", stores().s3AccessKey,
                                  "-s", stores().s3SecretKey,
                                  "-b", bucket_,
                                  "-o", key,
                                  "-p", path};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("download");
    return a;
  }

  // The stand-in helpers (or those of helperDir), their run log, and a host in UTC, so that
  // stamp times equal the store's times.
  RunOptions opts(const std::string& helperDir = "") const {
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helperDir.empty() ? helpersDir() : helperDir},
             {"BLOBFERRY_HELPER_LOG", helperLog()},
             {"TZ", "UTC"}};
    return o;
  }

  RunOutput dl(const std::string& key, const std::string& path,
               const std::vector<std::string>& extra = {}) const {
    return runBlobferry(args(key, path, extra), opts());
  }

  std::string helperLog() const { return tmp_.file("helper.log"); }

  std::string bucket_;
  bool made_ = false;
  TempDir tmp_;
};

TEST_F(Download, WholeMultipartObjectInParallelParts) {
  // Three upload parts; 64 KiB download parts, the last one partial.
  const std::string data = patternBytes(11 * 1024 * 1024 + 4321, 1);
  put("big/obj", data, {"--part-size", std::to_string(5 * 1024 * 1024)});
  const std::string path = tmp_.file("big.bin");

  RunOutput r = dl("big/obj", path, {"-blocksize-kib", "64", "-http-debug"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path) == data) << "downloaded bytes differ";
  // The parts are fetched as ranges of the block size, never as one whole GET.
  EXPECT_TRUE(contains(r.out, "bytes=0-65535")) << r.out.substr(0, 2000);
  EXPECT_TRUE(contains(r.out, "bytes=65536-131071"));
  EXPECT_TRUE(contains(r.out, "bytes=11534336-11538656"));  // the last, partial part
  EXPECT_EQ(count(r.out, "GET /" + bucket_ + "/big/obj"), (data.size() + 65535) / 65536);

  // Concurrency beyond the writer's 32 buffers is clamped rather than failing mid-way.
  const std::string path2 = tmp_.file("big2.bin");
  r = dl("big/obj", path2, {"-blocksize-kib", "64", "-internal-download-concurrency", "64"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path2) == data) << "downloaded bytes differ";
}

TEST_F(Download, RangesLandAtTheirOffsetsWithRoundedLengths) {
  const std::string data = patternBytes(200 * 1024, 2);
  put("r", data);
  struct Case {
    const char* name;
    int64_t offset, length;
    const char* blockKib;
    std::string range;  // the Range text sent
  };
  const std::vector<Case> cases = {
      {"offset 1 to the end", 1, -1, "64", "bytes=1-"},
      {"offset 100 to the end", 100, -1, "64", "bytes=100-"},
      // 1000 bytes grow to 66 x 1000, the first multiple of 1000 that covers a 64 KiB block.
      {"short length rounded", 0, 1000, "64", "bytes=0-65999"},
      {"1 MiB with 8 MiB blocks", 0, 1048576, "8192", "bytes=0-8388607"},
      {"a block or more is kept", 10, 70000, "64", "bytes=10-70009"},
      {"rounded from an offset", 5000, 30000, "64", "bytes=5000-94999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cached file of the object's size holding other bytes: only the range may change.
    const std::string path =
        tmp_.write(std::string("r-") + c.blockKib + "-" + std::to_string(c.offset) + "-" +
                       std::to_string(c.length),
                   std::string(data.size(), 'X'));
    std::vector<std::string> extra = {"-blocksize-kib", c.blockKib, "-http-debug", "-offset",
                                      std::to_string(c.offset)};
    if (c.length >= 0) {
      extra.push_back("-length");
      extra.push_back(std::to_string(c.length));
    }
    RunOutput r = dl("r", path, extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Range: " + c.range + "\r\n") ||
                contains(r.out, "Range: " + c.range + "\n"))
        << r.out.substr(0, 3000);
    EXPECT_EQ(count(r.out, "GET /" + bucket_ + "/r"), 1u) << "a range is one GET";

    size_t first = static_cast<size_t>(c.offset);
    std::string dash = c.range.substr(c.range.find('-') + 1);
    size_t end = dash.empty() ? data.size() : std::min(data.size(), std::stoul(dash) + 1);
    std::string want = std::string(first, 'X') + data.substr(first, end - first) +
                       std::string(data.size() - end, 'X');
    std::string got = readFile(path);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first differing byte at "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                    got.begin();
  }
}

TEST_F(Download, NewerObjectCheck) {
  const std::string data = patternBytes(100 * 1024, 3);
  put("m", data);
  std::string etag, objTime;
  objectStamp("m", &etag, &objTime);
  struct Case {
    const char* name;
    std::string since;
    const char* offset;
    int status;
    bool head;          // the newer-object check asked the store
    bool whole;         // everything was fetched (no "bytes=100-")
    std::string debug;  // debug line expected, or empty
  };
  const std::vector<Case> cases = {
      {"partial, object newer", "2001-02-03T04:05:06Z", "100", 0, true, true,
       "download: object (" + objTime +
           ") is newer than file (2001-02-03T04:05:06Z) -> "
           "download entire file."},
      {"partial, object not newer", objTime, "100", 237, true, false,
       "download: object (" + objTime + ") is not newer than file (" + objTime +
           ") -> continue with range download."},
      {"whole, object newer", "2001-02-03T04:05:06Z", "0", 0, false, true, ""},
      {"whole, not modified", objTime, "0", 237, false, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.write("m" + std::to_string(n++), std::string(data.size(), 'X'));
    RunOutput r =
        dl("m", path, {"-v", "-vm", "2", "-http-debug", "-m", c.since, "-offset", c.offset});
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(contains(r.out, "HEAD /" + bucket_ + "/m"), c.head) << r.out.substr(0, 3000);
    // If-Modified-Since goes with the transfer in every case.
    EXPECT_TRUE(contains(r.out, "If-Modified-Since: ")) << r.out.substr(0, 3000);
    EXPECT_EQ(contains(r.out, "bytes=100-"), !c.whole);
    if (!c.debug.empty()) {
      EXPECT_TRUE(contains(r.err, c.debug)) << r.err;
    }
    if (c.status == 0) {
      EXPECT_TRUE(readFile(path) == data) << "the whole object was not fetched";
    } else {
      EXPECT_TRUE(contains(r.err, "could not download object " + bucket_ + "/m")) << r.err;
      EXPECT_EQ(readFile(path), std::string(data.size(), 'X')) << "file changed";
    }
  }
}

TEST_F(Download, RangeBeyondAShrunkenObject) {
  const std::string data = patternBytes(1000, 4);
  put("s", data);
  const std::string cached = std::string(5000, 'X');

  // The cached file is larger than the object now is: it is cut to the object's size.
  std::string path = tmp_.write("shrunk", cached);
  RunOutput r = dl("s", path, {"-v", "-vm", "2", "-offset", "3000", "-file-size", "5000"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(path), cached.substr(0, 1000));
  EXPECT_TRUE(contains(r.err, "Truncated file " + path + " to 1000 lenght")) << r.err;

  // With -rename the cut file stays in place; no empty temporary file replaces it.
  path = tmp_.write("shrunk-rename", cached);
  r = dl("s", path, {"-offset", "3000", "-file-size", "5000", "-rename"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(path), cached.substr(0, 1000));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    entries += e.path().filename().string().rfind(".shrunk-rename.", 0) == 0;
  }
  EXPECT_EQ(entries, 0) << "temporary file left behind";

  // The object did not shrink below the cached size: the range failure stands (416).
  path = tmp_.write("not-shrunk", cached);
  r = dl("s", path, {"-vm", "2", "-offset", "3000", "-file-size", "800"});
  EXPECT_EQ(r.status, 168) << r.describe();
  EXPECT_TRUE(contains(r.err, "could not download object " + bucket_ + "/s")) << r.err;
  EXPECT_EQ(readFile(path), cached);
}

TEST_F(Download, EmptyObjectCreatesAnEmptyFile) {
  put("empty", "");
  const std::string path = tmp_.file("empty.bin");
  RunOutput r = dl("empty", path);
  ASSERT_EQ(r.status, 0) << r.describe();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Download, FailuresLeaveTheCachedFileAlone) {
  put("f", patternBytes(5000, 5));
  const std::string path = tmp_.write("cached", "old");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string otherInode = std::to_string(st.st_ino + 1);
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"inode mismatch",
       "f",
       {"-O", otherInode},
       236,
       "Inode " + otherInode + " does not match with open file inode"},
      {"inode mismatch with -rename",
       "f",
       {"-O", otherInode, "-rename"},
       236,
       "Inode " + otherInode + " does not match with open file inode"},
      {"missing object", "nope", {}, 136, "could not download object " + bucket_ + "/nope"},
      {"missing object, partial with -m",
       "nope",
       {"-offset", "5", "-m", "2001-01-01T00:00:00Z"},
       136,
       "Unable to HEAD object " + bucket_ + "/nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"-v", "-vm", "2"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl(c.key, path, extra);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(readFile(path), "old");
  }
  // The matching inode lets the download through.
  RunOutput r = dl("f", path, {"-O", std::to_string(st.st_ino)});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(path), patternBytes(5000, 5));
}

TEST_F(Download, StampingCommandLines) {
  put("dir/st", patternBytes(3000, 6));
  std::string etag, time;
  objectStamp("dir/st", &etag, &time);
  const std::string path = tmp_.write("cache/dir/st", "");
  const std::string dir = tmp_.file("cache/dir");
  // -L: the length of the path before the object name.
  const std::string prefixLen = std::to_string(path.size() - std::string("dir/st").size());
  std::string quotedEtag;
  for (char ch : etag) {
    if (ch == '"' || ch == '\\') quotedEtag += '\\';
    quotedEtag += ch;
  }
  const std::string tail = "\"-G\" \"-m\" \"" + time + "\" \"-E\" \"" + quotedEtag +
                           "\" \"-P\" \"" + dir + "\" \"-K\" \"st\" stdin=0\n";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string head;  // arguments before -G
  };
  const std::vector<Case> cases = {
      {"plain", {}, ""},
      {"verbose", {"-v", "-vm", "2"}, "\"-Q\" \"0\" "},
      {"snapshot dir", {"-R", "5"}, "\"-R\" \"5\" \"-L\" \"" + prefixLen + "\" "},
      {"snapshot and mapped dir",
       {"-R", "5", "-M", "3"},
       "\"-R\" \"5\" \"-L\" \"" + prefixLen + "\" \"-M\" \"3\" "},
      {"mapped dir alone is ignored", {"-M", "3"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(helperLog());
    std::vector<std::string> extra = {"-setetag"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("dir/st", path, extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(helperLog()), "nodeforge " + c.head + tail);
  }
  // The stand-in recorded the stamp on the file.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(readFile(path), patternBytes(3000, 6));
  char buf[256] = {};
  ssize_t n = ::getxattr(path.c_str(), "trusted.blobferry.etag", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), etag);

  // Without -setetag no helper runs.
  fs::remove(helperLog());
  ASSERT_EQ(dl("dir/st", path).status, 0);
  EXPECT_FALSE(fs::exists(helperLog()));
}

TEST_F(Download, AclWithPrefetchAppliesTheObjectMetadata) {
  const std::string data = patternBytes(70 * 1024, 9);
  // Owner 1234:2345 and mode -rw-r----- (0100640) as an upload records them.
  put("meta", data,
      {"zel-uid=1234", "zel-gid=2345", "zel-mode=33184", "zel-atime=2023-05-06T07:08:09Z",
       "zel-mtime=2023-05-06T07:08:09Z"});
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"-acl and -P", {"-acl", "-P"}, true},
      {"-P alone", {"-P"}, false},
      {"-acl alone", {"-acl"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.file("meta" + std::to_string(n++));
    std::vector<std::string> extra = {"-setetag"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("meta", path, extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == data) << "downloaded bytes differ";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.applied) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 2345u);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

// A nodeforge that copies the content of the file it stamps (-P dir -K name) to SEEN, records
// the name in NAME and exits with the status in the file STATUS.
std::string writeSpyHelper(const TempDir& tmp) {
  const std::string script =
      tmp.write("spy/nodeforge",
                "#!/bin/sh\n"
                "dir= name=\n"
                "while [ $# -gt 0 ]; do\n"
                "  case $1 in -P) dir=$2; shift;; -K) name=$2; shift;; esac\n"
                "  shift\n"
                "done\n"
                "cat \"$dir/$name\" > \"$(dirname \"$0\")/SEEN\"\n"
                "printf %s \"$name\" > \"$(dirname \"$0\")/NAME\"\n"
                "exit $(cat \"$(dirname \"$0\")/STATUS\")\n");
  ::chmod(script.c_str(), 0755);
  return tmp.file("spy");
}

// With -rename the stamp goes to the temporary file, which holds the new data, and only then is
// it renamed into place; a failed stamp leaves the cached file as it was and no temporary file.
TEST_F(Download, RenameStampsTheTemporaryFileThenMovesIt) {
  const std::string data = patternBytes(300 * 1024, 7);
  put("ren", data);
  const std::string spy = writeSpyHelper(tmp_);
  const std::string path = tmp_.write("cache/ren.bin", "placeholder");

  tmp_.write("spy/STATUS", "7\n");
  RunOutput r = runBlobferry(
      args("ren", path, {"-vm", "2", "-setetag", "-rename", "-blocksize-kib", "64"}), opts(spy));
  EXPECT_EQ(r.status, 7) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to exec nodeforge")) << r.err;
  EXPECT_EQ(readFile(path), "placeholder");
  EXPECT_EQ(entriesOf(tmp_.file("cache")), std::vector<std::string>{"ren.bin"})
      << "temporary file left behind";
  // The stamp saw the new data under ".ren.bin.<time>.<pid>.<n>".
  EXPECT_TRUE(readFile(tmp_.file("spy/SEEN")) == data);
  const std::string name = readFile(tmp_.file("spy/NAME"));
  EXPECT_EQ(name.rfind(".ren.bin.", 0), 0u) << name;
  const size_t zAt = std::string(".ren.bin.2024-01-02T03:04:05Z").size() - 1;
  ASSERT_GT(name.size(), zAt) << name;
  EXPECT_EQ(name[zAt], 'Z') << name;
  EXPECT_EQ(name.substr(zAt + 1, 1), ".") << name;

  tmp_.write("spy/STATUS", "0\n");
  r = runBlobferry(args("ren", path, {"-setetag", "-rename", "-blocksize-kib", "64"}), opts(spy));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(tmp_.file("spy/SEEN")) == data);
  EXPECT_TRUE(readFile(path) == data);
  EXPECT_EQ(entriesOf(tmp_.file("cache")), std::vector<std::string>{"ren.bin"});
}

// Stamp and metadata land on the file that ends up under the final name: its ETag, owner and
// mode, whether a file was there before or not.
TEST_F(Download, RenameKeepsStampAndMetadataOnTheFinalFile) {
  const std::string data = patternBytes(70 * 1024, 10);
  put("rm", data, {"zel-uid=1234", "zel-gid=2345", "zel-mode=33184"});
  std::string etag, time;
  objectStamp("rm", &etag, &time);
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing file" : "new path");
    const std::string path = tmp_.file(existed ? "rm/old" : "rm/new");
    if (existed) tmp_.write("rm/old", "placeholder");
    fs::create_directories(tmp_.file("rm"));
    RunOutput r = dl("rm", path, {"-setetag", "-rename", "-acl", "-P"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == data);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char buf[256] = {};
    ssize_t n = ::getxattr(path.c_str(), "trusted.blobferry.etag", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), etag);
  }
  EXPECT_EQ(entriesOf(tmp_.file("rm")), (std::vector<std::string>{"new", "old"}));
}

// A symbolic link at the cached path is never written through: without -rename the download is
// refused (ELOOP); with -rename the link itself is replaced by the downloaded file.
TEST_F(Download, LinkAtTheCachedPathIsNotFollowed) {
  const std::string data = patternBytes(5000, 11);
  put("ln", data);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"whole", {}, ELOOP},
      {"ranged", {"-offset", "10"}, ELOOP},
      {"-rename", {"-rename"}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = tmp_.write("victim" + std::to_string(n), "victim's bytes");
    const std::string path = tmp_.file("link" + std::to_string(n++));
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    std::vector<std::string> extra = {"-vm", "2"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("ln", path, extra);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(readFile(victim), "victim's bytes");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.status != 0);
    if (c.status == 0) {
      EXPECT_TRUE(readFile(path) == data);
    } else {
      EXPECT_TRUE(contains(r.err, "could not open file " + path)) << r.err;
    }
  }
}

// A whole download leaves exactly the object's bytes, however long the file was; a ranged one
// keeps the length of the file.
TEST_F(Download, WholeDownloadLeavesExactlyTheObjectsBytes) {
  put("twelve", "twelve bytes");
  put("zero", "");
  struct Case {
    const char* name;
    const char* key;
    std::vector<std::string> extra;
    std::string want;
  };
  const std::string old(100, 'x');
  const std::vector<Case> cases = {
      {"12 bytes over 100", "twelve", {}, "twelve bytes"},
      {"12 bytes over 100, -rename", "twelve", {"-rename"}, "twelve bytes"},
      {"0 bytes over 100", "zero", {}, ""},
      {"0 bytes over 100, -rename", "zero", {"-rename"}, ""},
      {"ranged keeps the length",
       "twelve",
       {"-offset", "6"},
       old.substr(0, 6) + " bytes" + old.substr(12)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.write("long" + std::to_string(n++), old);
    std::vector<std::string> extra = {"-setetag"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl(c.key, path, extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(path), c.want);
  }
}

// A nodeforge that replaces the object in the store when the trace line of a finished transfer
// arrives (-v without -vm runs it with -T for every log line, between the transfer and the
// stamp), then does what the stand-in does.
std::string writeReplacingHelper(const TempDir& tmp, const std::string& bucket,
                                 const std::string& key) {
  const std::string script =
      tmp.write("replacer/nodeforge",
                "#!/bin/sh\n"
                "if [ \"$1\" = -T ]; then\n"
                "  case $2 in *\"Downloaded object\"*)\n"
                "    unset AWS_CA_BUNDLE\n"
                "    printf 'the replacing version' | node \"$BF_STORE_CLIENT\" s3 put " +
                    bucket + " " + key +
                    " - >/dev/null 2>&1 || exit 99;;\n"
                    "  esac\n"
                    "  exit 0\n"
                    "fi\n"
                    "exec \"" +
                    helpersDir() + "/nodeforge\" \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  ::symlink((helpersDir() + "/tagforge").c_str(), tmp.file("replacer/tagforge").c_str());
  return tmp.file("replacer");
}

// The object is replaced after its bytes were fetched and before the file is stamped: the stamp
// still names the version whose bytes the file holds.
TEST_F(Download, StampNamesTheVersionWhoseBytesWereWritten) {
  const std::string data = patternBytes(200 * 1024, 12);
  put("race", data);
  std::string etag, time;
  objectStamp("race", &etag, &time);
  const std::string helpers = writeReplacingHelper(tmp_, bucket_, "race");
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "-rename" : "in place");
    put("race", data);
    objectStamp("race", &etag, &time);
    const std::string path = tmp_.file(rename ? "race-renamed" : "race");
    std::vector<std::string> extra = {"-v", "-setetag", "-blocksize-kib", "64"};
    if (rename) extra.push_back("-rename");
    RunOutput r = runBlobferry(args("race", path, extra), opts(helpers));
    ASSERT_EQ(r.status, 0) << r.describe();
    std::string newEtag, newTime;
    objectStamp("race", &newEtag, &newTime);
    ASSERT_NE(newEtag, etag) << "the object was not replaced during the download";
    EXPECT_TRUE(readFile(path) == data);
    char buf[256] = {};
    ssize_t n = ::getxattr(path.c_str(), "trusted.blobferry.etag", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), etag);
    EXPECT_TRUE(contains(readFile(helperLog()), "\"-m\" \"" + time + "\""))
        << readFile(helperLog());
  }
}

// -m is a stamp time: east of UTC it reads hours later than the instant it stands for. The store
// must be asked about the instant, or a newer object is taken for unmodified.
TEST_F(Download, IfModifiedSinceIsTheInstantOfTheStampTime) {
  const std::string data = patternBytes(3000, 13);
  put("tz", data);
  auto j = JsonValue::parse(storeClientOk({"s3", "head", bucket_, "tz"}));
  ASSERT_TRUE(j.has_value());
  const time_t lastModified = utcSeconds(j->str("lastModified"));
  // Stamp times in Tokyo (UTC+9, no summer time).
  auto tokyoStamp = [](time_t t) { return stampTimeAt(t, 9 * 3600); };
  struct Case {
    const char* name;
    std::string since;
    int status;
  };
  const std::vector<Case> cases = {
      {"cached a minute before the object changed",
       tokyoStamp(lastModified - 60), 0},
      {"cached at the object's time", tokyoStamp(lastModified), 237},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.write("tz" + std::to_string(n++), "stale");
    RunOptions o = opts();
    for (auto& [k, v] : o.env) {
      if (k == "TZ") v = "Asia/Tokyo";
    }
    RunOutput r = runBlobferry(args("tz", path, {"-vm", "2", "-m", c.since}), o);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(readFile(path), c.status == 0 ? data : "stale");
  }
}

// A range whose last byte does not fit a 64-bit number is refused before anything is sent.
TEST_F(Download, RangeEndBeyondSixtyFourBitsIsRefused) {
  put("big-range", patternBytes(1000, 14));
  struct Case {
    const char* name;
    const char* offset;
    const char* length;
    int status;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"offset + length - 1 overflows", "5", "9223372036854775805", 156, false},
      // 1000 bytes fit after this offset, the 66000 they are rounded up to do not.
      {"the rounded length overflows", "9223372036854774807", "1000", 156, false},
      // Ends exactly at the largest number: sent, and the store finds it unsatisfiable.
      {"the last byte is the largest number", "9223372036854710272", "65536", 168, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.write("br" + std::to_string(n++), "cached");
    RunOutput r = dl("big-range", path,
                     {"-vm", "2", "-http-debug", "-blocksize-kib", "64", "-offset", c.offset,
                      "-length", c.length});
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(contains(r.out, "GET /" + bucket_ + "/big-range"), c.sent) << r.out.substr(0, 2000);
    if (!c.sent) {
      EXPECT_TRUE(contains(r.err, "invalid byte range")) << r.err;
    }
    EXPECT_EQ(readFile(path), "cached");
  }
}

TEST_F(Download, ServerLeavesTheFileInTheSlot) {
  const std::string data = patternBytes(150 * 1024, 8);
  put("srv", data);
  const std::string path = tmp_.file("srv file.bin");
  const std::string log = tmp_.file("req.log");
  // The path holds a blank: a counted value.
  std::string line = "req7 -v -logfile " + log + " -e " + stores().s3Endpoint + " -a " +
                     stores().s3AccessKey + " -s " + stores().s3SecretKey + " -b " + bucket_ +
                     " -o srv -blocksize-kib 64 -setetag -p " + std::to_string(path.size()) + "! " +
                     path + " download";
  Server server({.env = opts().env});
  server.send(line + "\n");
  EXPECT_EQ(server.readAnswer(60000), "req7:0");
  server.closeInput();
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_TRUE(readFile(path) == data);
  // The runner found the written file open in the slot.
  std::string logText = readFile(log);
  EXPECT_TRUE(contains(logText, "File to be closed : " + path + " (fd ")) << logText;
  EXPECT_TRUE(contains(logText, "Downloaded object srv err <nil>")) << logText;
  EXPECT_TRUE(contains(readFile(helperLog()), "\"-Q\" \"req7\"")) << readFile(helperLog());
}

}  // namespace
}  // namespace bf::itest
