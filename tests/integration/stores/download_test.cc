// The "download" operation of the built program on both stores: what a whole download leaves in
// the cached file, failures that leave it alone, the stamping command lines, the object's
// metadata applied with -acl -P, -rename (stamp and metadata on the temporary file, then the
// move), links at the cached path, an object replaced before the stamp, and the server's file
// slot. Objects are prepared and checked with the independent client; the stand-in helpers stamp.
// What only one store does is in download_s3_test.cc and azure_download_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/util/unique_fd.h"
#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/server_process.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

class Download : public StoreParamTest {
 protected:
  std::string tag() const override { return "dl"; }
  RunOutput dl(const std::string& name, const std::string& path,
               const std::vector<std::string>& extra = {}) const {
    return run("download", name, path, extra);
  }
};

// A whole download leaves exactly the object's bytes, however long the file was, also where no
// file was; a ranged one keeps the length of the file and, with -rename too, the cached bytes
// outside its range. The file keeps its permission bits, also when -rename replaces it.
TEST_P(Download, WholeDownloadLeavesExactlyTheObjectsBytes) {
  put("twelve", "twelve bytes");
  put("zero", "");
  struct Case {
    const char* name;
    const char* object;
    bool existed;
    std::vector<std::string> extra;
    std::string want;
  };
  const std::string old(100, 'x');
  const std::string ranged = old.substr(0, 6) + " bytes" + old.substr(12);
  const std::vector<Case> cases = {
      {"12 bytes over 100", "twelve", true, {}, "twelve bytes"},
      {"12 bytes over 100, -rename", "twelve", true, {"-rename"}, "twelve bytes"},
      {"0 bytes over 100", "zero", true, {}, ""},
      {"0 bytes over 100, -rename", "zero", true, {"-rename"}, ""},
      {"0 bytes, new file", "zero", false, {}, ""},
      {"ranged keeps the length", "twelve", true, {"-offset", "6"}, ranged},
      {"ranged keeps the cached bytes, -rename",
       "twelve",
       true,
       {"-offset", "6", "-rename"},
       ranged},
      {"ranged, new file, -rename",
       "twelve",
       false,
       {"-offset", "6", "-rename"},
       std::string(6, '\0') + " bytes"},
  };
  fs::create_directories(dir_.file("c"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "c/long" + std::to_string(n++);
    const std::string path = c.existed ? dir_.write(rel, old) : dir_.file(rel);
    if (c.existed) {
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    std::vector<std::string> extra = {"-setetag"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl(c.object, path, extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(path), c.want);
    EXPECT_EQ(lstatOf(path).st_mode & 07777, c.existed ? 0640u : 0600u);
    EXPECT_EQ(stampedEtag(path), stampOf(c.object).etag);
  }
  EXPECT_EQ(entriesOf(dir_.file("c")).size(), cases.size()) << "temporary file left behind";
}

TEST_P(Download, EmptyObjectCreatesAnEmptyFile) {
  put("empty", "");
  const std::string path = dir_.file("empty.bin");
  RunOutput r = dl("empty", path);
  ASSERT_EQ(r.status, 0) << r.describe();
  struct stat st = lstatOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Failures end with the store's or the file side's status, leave the cached file as it was and,
// with -rename, no temporary file behind.
TEST_P(Download, FailuresLeaveTheCachedFileAlone) {
  put("f", patternBytes(5000, 5));
  const std::string path = dir_.write("cache/cached", "old");
  struct stat st = lstatOf(path);
  const std::string otherInode = std::to_string(st.st_ino + 1);
  const std::string notMatching = "Inode " + otherInode + " does not match with open file inode";
  struct Case {
    const char* name;
    std::string object;
    std::string bucket;  // empty: the test's
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"inode mismatch", "f", "", {"-O", otherInode}, 236, notMatching},
      {"inode mismatch with -rename", "f", "", {"-O", otherInode, "-rename"}, 236, notMatching},
      {"missing object", "nope", "", {}, 136, "could not download object " + bucket_ + "/nope"},
      {"missing object with -rename",
       "nope",
       "",
       {"-rename"},
       136,
       "could not download object " + bucket_ + "/nope"},
      {"missing object, partial with -m",
       "nope",
       "",
       {"-offset", "5", "-m", "2001-01-01T00:00:00Z"},
       136,
       "Unable to HEAD object " + bucket_ + "/nope"},
      {"missing bucket",
       "f",
       bucket_ + "-gone",
       {},
       153,
       "could not download object " + bucket_ + "-gone/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"-o", c.object, "-p", path, "-v", "-vm", "2"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = run(args("download", extra, c.bucket));
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(entriesOf(dir_.file("cache")), std::vector<std::string>{"cached"})
        << "temporary file left behind";
  }
  // Where no file was, a failed download leaves none with -rename; without it, Azure leaves the
  // empty file it opened for the data behind.
  for (const char* rename : {"", "-rename"}) {
    SCOPED_TRACE(std::string("no file before ") + rename);
    const std::string dir = dir_.file(*rename ? "fresh-renamed" : "fresh");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::vector<std::string> extra;
    if (*rename) extra.push_back(rename);
    RunOutput r = dl("nope", dir + "/nope", extra);
    EXPECT_EQ(r.status, 136) << r.describe();
    const bool leftBehind = store().az && !*rename;
    EXPECT_EQ(entriesOf(dir),
              leftBehind ? std::vector<std::string>{"nope"} : std::vector<std::string>{});
  }
  // The matching inode lets the download through, with and without -rename.
  for (const char* rename : {"", "-rename"}) {
    SCOPED_TRACE(rename);
    dir_.write("cache/cached", "old");
    std::vector<std::string> extra = {"-O", std::to_string(lstatOf(path).st_ino)};
    if (*rename) extra.push_back(rename);
    RunOutput r = dl("f", path, extra);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(path), patternBytes(5000, 5));
  }
}

// -setetag stamps the file through nodeforge with the object's time and ETag, the request id
// when verbose, and the snapshot and mapped directory lengths.
TEST_P(Download, StampingCommandLines) {
  Stamped obj = putStamped("dir/st", patternBytes(3000, 6));
  const std::string path = dir_.write("cache/dir/st", "");
  const std::string dir = dir_.file("cache/dir");
  // -L: the length of the path before the object name.
  const std::string prefixLen = std::to_string(path.size() - std::string("dir/st").size());
  const std::string tail = "\"-G\" \"-m\" " + recorded(obj.stamp) + " \"-E\" " +
                           recorded(obj.etag) + " \"-P\" " + recorded(dir) +
                           " \"-K\" \"st\" stdin=0\n";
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
    std::vector<std::string> extra = {"-setetag"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("dir/st", path, extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(helperText(), "nodeforge " + c.head + tail);
  }
  // The stand-in recorded the stamp on the file.
  EXPECT_TRUE(readFile(path) == patternBytes(3000, 6));
  EXPECT_EQ(stampedEtag(path), obj.etag);

  // Without -setetag no helper runs.
  ASSERT_EQ(dl("dir/st", path).status, 0);
  EXPECT_FALSE(fs::exists(helperLog()));
}

// A download in place over a file that holds another version's data (another size, stamp time
// or content than the object's) first takes the file's stamp back (an empty ETag, the file's
// own time), so that a download killed mid-way leaves no old "complete" stamp over new bytes; then
// stamps the new version. A fresh entry (all holes) and a file of the object's own version run
// only the final stamp, as ever.
TEST_P(Download, InPlaceOverAnotherVersionTakesTheStampBackFirst) {
  const std::string data = patternBytes(4000, 8);
  Stamped obj = putStamped("tb", data);
  const std::string dir = dir_.file("cache");
  const std::string finalStamp = "nodeforge \"-G\" \"-m\" " + recorded(obj.stamp) + " \"-E\" " +
                                 recorded(obj.etag) + " \"-P\" " + recorded(dir) +
                                 " \"-K\" \"tb\" stdin=0\n";
  const std::string oldTime = "2020-01-02T03:04:05Z";
  const std::string takeBack = "nodeforge \"-G\" \"-m\" " + recorded(oldTime) +
                               " \"-E\" \"\" \"-P\" " + recorded(dir) + " \"-K\" \"tb\" stdin=0\n";
  const std::string ownTimeTakeBack = "nodeforge \"-G\" \"-m\" " + recorded(obj.stamp) +
                                      " \"-E\" \"\" \"-P\" " + recorded(dir) +
                                      " \"-K\" \"tb\" stdin=0\n";
  struct Case {
    const char* name;
    std::string before;  // the file's bytes ("" with holes: a fresh entry of the object's size)
    bool fresh;
    bool ownTime;  // the file has the object's stamp time (as its entry or stamp left it)
    std::string lines;
  };
  const Case cases[] = {
      {"another version's data (other size)", patternBytes(3000, 1), false, false,
       takeBack + finalStamp},
      {"another version's data (same size, other time)", patternBytes(4000, 1), false, false,
       takeBack + finalStamp},
      // Made in the same second: only the content (against the store's digest) tells.
      {"another version's data (same size and time)", patternBytes(4000, 1), false, true,
       ownTimeTakeBack + finalStamp},
      {"a fresh entry", "", true, true, finalStamp},
      {"the object's own version", data, false, true, finalStamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.write("cache/tb", c.before);
    if (c.fresh) fs::resize_file(path, data.size());
    // Stamped through the stand-in, as the lookup or the download that made the file did.
    RunOutput st = runProgram(helpersDir() + "/nodeforge",
                              {"-G", "-m", c.ownTime ? obj.stamp : oldTime, "-E",
                               c.fresh ? obj.etag : "\"old\"", "-P", dir, "-K", "tb"});
    ASSERT_EQ(st.status, 0) << st.describe();
    fs::remove(helperLog());
    RunOutput r = dl("tb", path, {"-setetag"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(helperText(), c.lines);
    EXPECT_TRUE(readFile(path) == data);
    EXPECT_EQ(stampedEtag(path), obj.etag);
  }

  // Ranged: an entry of the object's version partly fetched (holes after its first block) keeps
  // its command lines; a whole copy of another version made in the same second is taken back.
  constexpr size_t kBlock = 64 * 1024;
  const std::string big = patternBytes(4 * kBlock, 9);
  Stamped bigObj = putStamped("tr", big);
  const std::string bigStamp = "nodeforge \"-G\" \"-m\" " + recorded(bigObj.stamp) + " \"-E\" " +
                               recorded(bigObj.etag) + " \"-P\" " + recorded(dir) +
                               " \"-K\" \"tr\" stdin=0\n";
  const std::string bigTakeBack = "nodeforge \"-G\" \"-m\" " + recorded(bigObj.stamp) +
                                  " \"-E\" \"\" \"-P\" " + recorded(dir) +
                                  " \"-K\" \"tr\" stdin=0\n";
  for (bool partlyFetched : {true, false}) {
    SCOPED_TRACE(partlyFetched ? "ranged into a partly fetched entry"
                               : "ranged over a copy of "
                                 "another version");
    const std::string path =
        dir_.write("cache/tr", partlyFetched ? big.substr(0, kBlock) : patternBytes(4 * kBlock, 1));
    fs::resize_file(path, big.size());
    RunOutput st = runProgram(helpersDir() + "/nodeforge",
                              {"-G", "-m", bigObj.stamp, "-E",
                               partlyFetched ? bigObj.etag : "\"o\"", "-P", dir, "-K", "tr"});
    ASSERT_EQ(st.status, 0) << st.describe();
    RunOutput r = dl("tr", path,
                     {"-setetag", "-offset", std::to_string(kBlock), "-length",
                      std::to_string(kBlock), "-blocksize-kib", "64"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(helperText(), partlyFetched ? bigStamp : bigTakeBack + bigStamp);
    EXPECT_TRUE(readFile(path).substr(kBlock, kBlock) == big.substr(kBlock, kBlock));
  }
}

// A ranged download into an entry that a lookup made (all holes, the object's size) is stamped
// with the object's version, but the entry is "already cached" only once every byte was
// written: the stamp never claims bytes that no download fetched.
TEST_P(Download, ARangeStampedLeavesTheEntryIncomplete) {
  const int64_t size = 3 * 1024 * 1024;
  Stamped obj = putStamped("holes", patternBytes(static_cast<size_t>(size), 8));
  const std::string path = dir_.write("holes", "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  auto cachedBit = [&] {
    RunOutput r = runProgram(helpersDir() + "/nodeforge",
                             {"-C", "-s", std::to_string(size), "-I", "1", "-L", "1", "-E",
                              obj.etag, "-m", obj.stamp, "-P", dir_.path(), "-K", "holes"});
    EXPECT_EQ(r.status, 0) << r.describe();
    return r.out.substr(0, 1);
  };
  // One block of 1 MiB: the S3 download rounds a short range up to a block.
  RunOutput r = dl("holes", path,
                   {"-offset", "0", "-length", "1048576", "-blocksize-kib", "1024", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(stampedEtag(path), obj.etag);
  EXPECT_EQ(cachedBit(), "0") << "2 MiB of holes taken for cached data";
  ASSERT_EQ(dl("holes", path, {"-setetag"}).status, 0);
  EXPECT_EQ(cachedBit(), "1");
}

// With -m the request is decided on the version the look at the object found (not newer than
// the cached file: a range). An object replaced between that look and the transfer is not
// written into the cached file as a range of the newer version, nor stamped: the download is
// pinned to the version it decided on, and fails.
TEST_P(Download, IfModifiedSinceDecisionPinsTheVersion) {
  const std::string data = patternBytes(4000, 9);
  const Stamped was = putStamped("m", data);
  const std::string old(4000, '.');
  const std::string path = dir_.write("m", old);
  // The replacement must be newer by the second: Last-Modified has whole seconds.
  while (::time(nullptr) <= was.seconds) ::usleep(50000);
  auto p = std::make_unique<FaultProxy>(store().endpoint());
  ASSERT_EQ(p->error(), "");
  FaultRule r;
  r.method = "GET";
  r.fault.beforeForward = [&] { put("m", patternBytes(4000, 10)); };
  p->addRule(r);
  throughProxy(p.get());
  // The cached file's time is the object's: not newer, so a range.
  RunOutput out = dl("m", path,
                     {"-offset", "1000", "-length", "100", "-m", was.stamp, "-blocksize-kib", "1",
                      "-setetag", "-rename", "-v", "-vm", "1"});
  throughProxy(nullptr);
  EXPECT_EQ(out.status, 235) << out.describe() << p->describe();
  EXPECT_TRUE(readFile(path) == old) << "a range of the replacement was written";
  EXPECT_EQ(stampedEtag(path), "");
}

TEST_P(Download, AclWithPrefetchAppliesTheObjectMetadata) {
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
    const std::string path = dir_.file("meta" + std::to_string(n++));
    std::vector<std::string> extra = {"-setetag"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("meta", path, extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == data) << "downloaded bytes differ";
    struct stat st = lstatOf(path);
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
TEST_P(Download, RenameStampsTheTemporaryFileThenMovesIt) {
  const std::string data = patternBytes(300 * 1024, 7);
  put("ren", data);
  const std::string spy = writeSpyHelper(dir_);
  const std::string path = dir_.write("cache/ren.bin", "placeholder");

  dir_.write("spy/STATUS", "7\n");
  RunOutput r = run(objectArgs("download", "ren", path,
                               {"-vm", "2", "-setetag", "-rename", "-blocksize-kib", "64"}),
                    spy);
  EXPECT_EQ(r.status, 7) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to exec nodeforge")) << r.err;
  EXPECT_EQ(readFile(path), "placeholder");
  EXPECT_EQ(entriesOf(dir_.file("cache")), std::vector<std::string>{"ren.bin"})
      << "temporary file left behind";
  // The stamp saw the new data under ".ren.bin.<time>.<pid>.<n>".
  EXPECT_TRUE(readFile(dir_.file("spy/SEEN")) == data);
  const std::string name = readFile(dir_.file("spy/NAME"));
  EXPECT_EQ(name.rfind(".ren.bin.", 0), 0u) << name;
  const size_t zAt = std::string(".ren.bin.2024-01-02T03:04:05Z").size() - 1;
  ASSERT_GT(name.size(), zAt) << name;
  EXPECT_EQ(name[zAt], 'Z') << name;
  EXPECT_EQ(name.substr(zAt + 1, 1), ".") << name;

  dir_.write("spy/STATUS", "0\n");
  r = run(objectArgs("download", "ren", path, {"-setetag", "-rename", "-blocksize-kib", "64"}),
          spy);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(dir_.file("spy/SEEN")) == data);
  EXPECT_TRUE(readFile(path) == data);
  EXPECT_EQ(entriesOf(dir_.file("cache")), std::vector<std::string>{"ren.bin"});
}

// A -rename download removes the temporary files that dead downloads of the same file left
// beside it, and nothing else: a live download's file (locked by its process, here this test)
// stays, and so do other files' temporary files and names not of the form.
TEST_P(Download, RenameRemovesWhatDeadDownloadsOfTheFileLeft) {
  const std::string data = patternBytes(70 * 1024, 3);
  put("left", data);
  const std::string path = dir_.write("cache/left.bin", "old");
  const std::string node = hostNodeTag();
  const std::string dead1 =
      dir_.write("cache/.left.bin.2026-12-31T23:59:59Z." + node + ".71.1", "partial");
  const std::string dead2 =
      dir_.write("cache/.left.bin.2027-01-01T00:00:00Z." + node + ".72.9", "");
  const std::string live =
      dir_.write("cache/.left.bin.2027-01-01T00:00:01Z." + node + ".73.1", "in flight");
  // Names not of the form, another file's, and another node's (whose lock this node cannot see).
  const std::vector<std::string> kept = {"left.bin.2027-01-01T00:00:00Z." + node + ".72.9",
                                         ".left.2027-01-01T00:00:00Z." + node + ".72.9",
                                         ".left.bin.2027-01-01T00:00:00Z." + node + ".72.9.keep",
                                         ".left.bin.old",
                                         ".left.bin.2027-01-01T00:00:00Z.other-" + node + ".72.9",
                                         ".left.bin.2027-01-01T00:00:00Z.72.9"};
  for (const std::string& name : kept) dir_.write("cache/" + name, "not a leftover");
  UniqueFd liveFd(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(liveFd.valid());
  ASSERT_EQ(::flock(liveFd.get(), LOCK_EX), 0);

  RunOutput r = dl("left", path, {"-setetag", "-rename", "-blocksize-kib", "64"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path) == data);
  std::vector<std::string> want = kept;
  want.push_back(".left.bin.2027-01-01T00:00:01Z." + node + ".73.1");
  want.push_back("left.bin");
  std::sort(want.begin(), want.end());
  std::vector<std::string> now = entriesOf(dir_.file("cache"));
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, want);
  EXPECT_EQ(readFile(live), "in flight");

  // Once the live one's process lets go, the next download removes it too.
  liveFd.reset();
  r = dl("left", path, {"-setetag", "-rename", "-blocksize-kib", "64"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_FALSE(fs::exists(live));
}

// Stamp and metadata land on the file that ends up under the final name: its ETag, owner and
// mode, whether a file was there before or not. The stamp names the temporary file (a hidden
// name beside the cached file).
TEST_P(Download, RenameKeepsStampAndMetadataOnTheFinalFile) {
  const std::string data = patternBytes(70 * 1024, 10);
  Stamped obj = putStamped("rm", data, {"zel-uid=1234", "zel-gid=2345", "zel-mode=33184"});
  fs::create_directories(dir_.file("rm"));
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing file" : "new path");
    const std::string base = existed ? "old" : "new";
    const std::string path = dir_.file("rm/" + base);
    if (existed) dir_.write("rm/old", "placeholder");
    RunOutput r = dl("rm", path, {"-setetag", "-rename", "-acl", "-P", "-blocksize-kib", "16"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == data);
    struct stat st = lstatOf(path);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(stampedEtag(path), obj.etag);
    EXPECT_TRUE(contains(helperText(), "\"-K\" \"." + base + ".")) << helperText();
  }
  EXPECT_EQ(entriesOf(dir_.file("rm")), (std::vector<std::string>{"new", "old"}));
}

// A symbolic link at the cached path is never written through: without -rename the download is
// refused (ELOOP; Azure reports the refused open as an unclassified failure, 235); a whole
// download with -rename replaces the link itself, a ranged one (which starts from the cached
// bytes) is refused.
TEST_P(Download, LinkAtTheCachedPathIsNotFollowed) {
  const std::string data = patternBytes(5000, 11);
  put("ln", data);
  const int refused = store().az ? 235 : ELOOP;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"whole", {}, refused},
      {"ranged", {"-offset", "10"}, refused},
      {"-rename", {"-rename"}, 0},
      // A ranged -rename starts from the cached bytes, which a link does not hold.
      {"ranged, -rename", {"-offset", "10", "-rename"}, refused},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = dir_.write("victim" + std::to_string(n), "victim's bytes");
    const std::string path = dir_.file("link" + std::to_string(n++));
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    std::vector<std::string> extra = {"-vm", "2"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("ln", path, extra);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(readFile(victim), "victim's bytes");
    struct stat st = lstatOf(path);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.status != 0);
    if (c.status == 0) {
      EXPECT_TRUE(readFile(path) == data);
    } else {
      EXPECT_TRUE(contains(r.err, path + ": too many levels of symbolic links")) << r.err;
    }
  }
}

// A nodeforge that replaces the object in the store when the trace line of a finished transfer
// arrives (-v without -vm runs it with -T for every log line, between the transfer and the
// stamp), then does what the stand-in does.
std::string writeReplacingHelper(const TempDir& tmp, const StoreKind& store,
                                 const std::string& bucket, const std::string& name) {
  const std::string script =
      tmp.write("replacer/nodeforge",
                "#!/bin/sh\n"
                "if [ \"$1\" = -T ]; then\n"
                "  case $2 in *\"Downloaded object\"*)\n"
                "    unset AWS_CA_BUNDLE\n"
                "    printf 'the replacing version' | node \"$BF_STORE_CLIENT\" " +
                    std::string(store.client) + " put " + bucket + " " + name +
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
TEST_P(Download, StampNamesTheVersionWhoseBytesWereWritten) {
  const std::string data = patternBytes(200 * 1024, 12);
  const std::string helpers = writeReplacingHelper(dir_, store(), bucket_, "race");
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "-rename" : "in place");
    Stamped before = putStamped("race", data);
    const std::string path = dir_.file(rename ? "race-renamed" : "race");
    std::vector<std::string> extra = {"-v", "-setetag", "-blocksize-kib", "64"};
    if (rename) extra.push_back("-rename");
    RunOutput r = run(objectArgs("download", "race", path, extra), helpers);
    ASSERT_EQ(r.status, 0) << r.describe();
    ASSERT_NE(stampOf("race").etag, before.etag)
        << "the object was not replaced during the download";
    EXPECT_TRUE(readFile(path) == data);
    EXPECT_EQ(stampedEtag(path), before.etag);
    EXPECT_TRUE(contains(helperText(), "\"-m\" " + recorded(before.stamp))) << helperText();
  }
}

// A whole -rename download goes on from a killed one's file when its record names the object's
// version, and an object with a whole digest (S3 plain ETag, Azure Content-MD5) is still checked
// whole: the bytes the file held before are hashed with the new ones. Bytes that changed in the
// file after the record was written (here one flipped byte of the first block) fail that check,
// and the download starts again from the first byte and ends with the object's exact bytes.
TEST_P(Download, ResumedRenameDownloadIsCheckedAgainstTheObjectsDigest) {
  constexpr size_t kBlock = 64 * 1024;
  const std::string data = patternBytes(5 * kBlock + 100, 5);
  put("md5", data);
  const Stamped obj = stampOf("md5");
  const std::string path = dir_.write("cache/md5.bin", "old");
  std::string held = data;
  held[100] = static_cast<char>(held[100] ^ 1);
  const std::string leftover =
      dir_.write("cache/.md5.bin.2027-01-01T00:00:00Z." + hostNodeTag() + ".42.1", held);
  char lastModified[64];
  std::tm tm{};
  const time_t secs = obj.seconds;
  ::gmtime_r(&secs, &tm);
  std::strftime(lastModified, sizeof lastModified, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const std::string record = "blobferry partial 1\n" + obj.etag + "\n" +
                             std::to_string(data.size()) + "\n" + lastModified + "\n" +
                             std::to_string(2 * kBlock) + "\n";
  if (::setxattr(leftover.c_str(), "user.blobferry.partial", record.data(), record.size(), 0) !=
      0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  RunOutput r = dl("md5", path,
                   {"-blocksize-kib", "64", "-internal-download-concurrency", "1", "-setetag",
                    "-rename", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "going on with 131072 of")) << r.err;
  EXPECT_TRUE(contains(r.err, " received has digest")) << r.err;
  EXPECT_TRUE(contains(r.err, "downloading md5 again from its first byte")) << r.err;
  EXPECT_TRUE(readFile(path) == data);
  EXPECT_EQ(stampedEtag(path), obj.etag);
  EXPECT_EQ(entriesOf(dir_.file("cache")), std::vector<std::string>{"md5.bin"});
}

// A request server told to quit while a -rename download runs ends at once and leaves the
// download's temporary file; the next -rename download of the file takes it over (fetching only
// what it lacks) or removes it, and none is left.
TEST_P(Download, TemporaryFileOfARequestServerThatQuitIsClearedByTheNextDownload) {
  constexpr size_t kBlock = 64 * 1024;
  const std::string data = patternBytes(6 * kBlock, 4);
  put("quit", data);
  const std::string cacheDir = dir_.file("quitting");
  fs::create_directories(cacheDir);
  const std::string path = cacheDir + "/q.bin";
  FaultProxy proxy(store().endpoint());
  ASSERT_TRUE(proxy.error().empty()) << proxy.error();
  FaultRule stall;  // the third GET hangs after its head: the download is mid-way
  stall.method = "GET";
  stall.nth = 3;
  stall.fault.kind = Fault::Kind::kStallAfterHeaders;
  stall.fault.stall = std::chrono::milliseconds(60000);
  proxy.addRule(stall);
  std::string line = "req1";
  for (const std::string& w : store().storeOptions(bucket_, store().endpointVia(proxy.endpoint())))
    line += " " + w;
  line += " -o quit -blocksize-kib 64 -internal-download-concurrency 1 -setetag -rename -p " +
          path + " download\n";
  Server server({.env = opts().env, .unsetEnv = opts().unsetEnv});
  server.send(line);
  for (int i = 0; i < 500 && proxy.count("GET") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(proxy.count("GET"), 3) << proxy.describe();
  server.send("quit\n");
  server.waitExit();
  EXPECT_EQ(entriesOf(cacheDir).size(), 1u) << "the quitting server left no temporary file";
  EXPECT_FALSE(fs::exists(path));

  RunOutput r = dl("quit", path, {"-setetag", "-rename", "-blocksize-kib", "64"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path) == data);
  EXPECT_EQ(entriesOf(cacheDir), std::vector<std::string>{"q.bin"});
}

// In the request server the written file is left open in the request's file slot, under its
// final name, for the runner to flush and the server to close after the answer.
TEST_P(Download, ServerLeavesTheFileInTheSlot) {
  const std::string data = patternBytes(150 * 1024, 8);
  put("srv", data);
  int n = 0;
  for (const char* rename : {"", "-rename "}) {
    SCOPED_TRACE(rename);
    const std::string path = dir_.file("srv file" + std::to_string(n) + ".bin");
    const std::string log = dir_.file("req" + std::to_string(n++) + ".log");
    // The path holds a blank: a counted value.
    std::string line = "req7 -v -logfile " + log;
    for (const std::string& w : store().storeOptions(bucket_, store().endpoint())) line += " " + w;
    line += " -o srv -blocksize-kib 64 -setetag " + std::string(rename) + "-p " +
            std::to_string(path.size()) + "! " + path + " download\n";
    std::remove(helperLog().c_str());
    Server server({.env = opts().env, .unsetEnv = opts().unsetEnv});
    server.send(line);
    EXPECT_EQ(server.readAnswer(60000), "req7:0");
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_TRUE(readFile(path) == data);
    // The runner found the written file open in the slot.
    const std::string logText = readFile(log);
    EXPECT_TRUE(contains(logText, "File to be closed : " + path + " (fd ")) << logText;
    EXPECT_TRUE(contains(logText, "Downloaded object srv")) << logText;
    EXPECT_TRUE(contains(helperText(), "\"-Q\" \"req7\"")) << helperText();
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(Download);

}  // namespace
}  // namespace bf::itest
