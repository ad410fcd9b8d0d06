// "getobjmetats" on S3 against the local RADOS Gateway with the stand-in helpers: objects are
// prepared with the independent client carrying the metadata an upload writes, and the test
// checks the cache entry (owner, mode, times, link, extended attributes, ACL), the helper
// command lines the stand-ins recorded, and that the secret key never reaches a log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/ops/common/stamp_time.h"
#include "src/util/timefmt.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

// 2020-02-03T04:05:06Z and 2001-09-09T01:46:40Z in seconds since the epoch.
constexpr time_t kAtime = 1580702706;
constexpr char kAtimeText[] = "2020-02-03T04:05:06Z";
constexpr time_t kMtime = 1580702706 + 3600;
constexpr char kMtimeText[] = "2020-02-03T05:05:06Z";
constexpr time_t kOldTime = 1000000000;

constexpr char kAcl[] = "u::rw-,u:1000:r--,g::r--,m::r--,o::---";

std::string helperLine(const std::string& tool, const std::vector<std::string>& args,
                       size_t stdinBytes) {
  std::string line = tool;
  for (const auto& a : args) line += " " + recorded(a);
  return line + " stdin=" + std::to_string(stdinBytes);
}

std::string modeText(uint32_t mode) { return std::to_string(mode); }

class MetaApplyS3 : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "meta"; }

  // An object as the independent client put it; the stamp time is that of a host in this
  // process's zone, which the program's runs share.
  struct Put {
    std::string etag;
    time_t lastModified = 0;
    std::string stamp;
  };
  Put put(const std::string& key, const std::string& data, std::vector<std::string> meta = {}) {
    JsonValue j = putAndHead(key, data, meta);
    Put p;
    p.etag = j.str("etag");
    p.lastModified = utcSeconds(j.str("lastModified"));
    p.stamp = localStampTime(p.lastModified);
    return p;
  }

  std::vector<std::string> args(const std::string& object, const std::string& path,
                                std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"-e", stores().s3Endpoint,
                                  "-a", stores().s3AccessKey,
                                  "-s", stores().s3SecretKey,
                                  "-b", bucket_,
                                  "-o", object,
                                  "-p", path,
                                  "-I", "5"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("getobjmetats");
    return a;
  }
  // -v -vm 2: every log line on standard error, "-Q 0" on entry-helper command lines.
  std::vector<std::string> verbose(const std::string& object, const std::string& path,
                                   std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"-v", "-vm", "2"});
    return args(object, path, extra);
  }

  RunOutput run(const std::vector<std::string>& a,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    std::remove(log().c_str());
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()}, {"BLOBFERRY_HELPER_LOG", log()}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return runBlobferry(a, o);
  }
  std::string log() const { return dir_.file("helper.log"); }
  std::vector<std::string> helperLines() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string helperText() const {
    std::string all;
    for (const auto& l : helperLines()) all += l + "\n";
    return all;
  }

  std::string cache(const std::string& rel) const { return dir_.file("cache/" + rel); }
  int64_t prefixLen() const { return static_cast<int64_t>(dir_.file("cache").size()) + 1; }

  // A regular file that exists before the request: mode 0600, owner root, both times kOldTime.
  std::string precreate(const std::string& rel) const {
    std::string p = dir_.write("cache/" + rel, "");
    EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
    struct timespec ts[2] = {{kOldTime, 0}, {kOldTime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    return p;
  }

  // The file entry with attributes as the request creates it (verbose request, no flag).
  std::string entryLine(const std::string& path, int64_t size, const Put& p) const {
    return helperLine("nodeforge",
                      {"-Q", "0", "-s", std::to_string(size), "-I", "5", "-m", p.stamp, "-L",
                       std::to_string(prefixLen()), "-E", p.etag, "-P",
                       path.substr(0, path.rfind('/')), "-K", path.substr(path.rfind('/') + 1)},
                      0);
  }
  std::string bufferWriteLine(const std::string& path, size_t n) const {
    return helperLine("nodeforge", {"-Q", "0", "-B", "-F", path, "-O", std::to_string(n)}, n);
  }

  TempDir dir_;
};

// ---- properties -----------------------------------------------------------------------------

TEST_F(MetaApplyS3, OwnerModeAndTimes) {
  struct Case {
    const char* name;
    std::vector<std::string> meta;
    int status;
    uid_t uid;
    gid_t gid;
    mode_t perm;
    time_t atime, mtimeOrStamp;  // 0 for mtime: the stamp time of the entry
    const char* logged;
  };
  const std::string fullMode = modeText(S_IFREG | S_ISUID | 0751);
  const Case cases[] = {
      // Set-user-ID of the stored mode word is not restored.
      {"all",
       {"zel-uid=1234", "zel-gid=4321", "zel-mode=" + fullMode,
        std::string("zel-atime=") + kAtimeText, std::string("zel-mtime=") + kMtimeText},
       0,
       1234,
       4321,
       0751,
       kAtime,
       kMtime,
       "getobjmetats: no ext attrs found, skipping tagforge"},
      // An access time that does not parse leaves that time alone.
      {"bad-atime",
       {"zel-mode=" + modeText(S_IFREG | 0640), "zel-atime=yesterday",
        std::string("zel-mtime=") + kMtimeText},
       0,
       0,
       0,
       0640,
       kOldTime,
       kMtime,
       "setFileAttrs aclOk false xattrOk false xattrBufOk false"},
      // Without both times none is set.
      {"mtime-only",
       {"zel-gid=77", std::string("zel-mtime=") + kMtimeText},
       0,
       0,
       77,
       0600,
       kOldTime,
       0,
       "setFileProperties: atime/mtime parsing error: false / true"},
      // A mode beyond 32 bits fails after the owner was set and changes nothing else.
      {"mode-too-big",
       {"zel-uid=1234", "zel-mode=4294967296", std::string("zel-atime=") + kAtimeText,
        std::string("zel-mtime=") + kMtimeText},
       134,
       1234,
       0,
       0600,
       kOldTime,
       0,
       "BREV_ERROR 134: \"error chmod\" UNDERLYING \"strconv.ParseUint: parsing \"4294967296\": "
       "value out of range\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string object = std::string("props/") + c.name;
    const std::string path = precreate(object);
    Put p = put(object, "0123456789", c.meta);
    RunOutput r = run(verbose(object, path));
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    struct stat st = lstatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.perm);
    EXPECT_EQ(st.st_atim.tv_sec, c.atime);
    if (c.mtimeOrStamp != 0) {
      EXPECT_EQ(st.st_mtim.tv_sec, c.mtimeOrStamp);
    } else {
      EXPECT_EQ(utcText(st.st_mtim.tv_sec), p.stamp);
    }
    // No extended attribute to set; the attribute write clears ACLs when the request gets there.
    std::vector<std::string> want = {entryLine(path, 10, p)};
    if (c.status == 0) want.push_back(bufferWriteLine(path, 12));
    EXPECT_EQ(helperLines(), want);
  }
}

TEST_F(MetaApplyS3, ClearXattrsRemovesAnAclAndNoMetadataChangesNothing) {
  // Only properties: the attribute write gets the 12 bytes "clear-xattrs", removing the ACL.
  const std::string withProps = precreate("clear/props");
  RunOutput pre = runProgram(helpersDir() + "/nodeforge", {"-B", "-F", withProps, "-P", kAcl});
  ASSERT_EQ(pre.status, 0) << pre.describe();
  ASSERT_NE(attrBuffer(withProps).find("u:1000:r--"), std::string::npos);
  put("clear/props", "x", {"zel-mode=" + modeText(S_IFREG | 0644)});
  RunOutput r = run(verbose("clear/props", withProps));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(attrBuffer(withProps).find("u:1000:r--"), std::string::npos);
  EXPECT_EQ(helperLines().back(), bufferWriteLine(withProps, 12));

  // No user metadata: the entry is created and nothing else happens, the ACL stays.
  const std::string bare = precreate("clear/bare");
  pre = runProgram(helpersDir() + "/nodeforge", {"-B", "-F", bare, "-P", kAcl});
  ASSERT_EQ(pre.status, 0) << pre.describe();
  Put p = put("clear/bare", "abc");
  r = run(verbose("clear/bare", bare));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(helperLines(), std::vector<std::string>{entryLine(bare, 3, p)});
  EXPECT_NE(attrBuffer(bare).find("u:1000:r--"), std::string::npos);
  EXPECT_EQ(r.err.find("setFileAttrs"), std::string::npos) << r.err;
}

TEST_F(MetaApplyS3, CurrentEntryIsLeftAlone) {
  Put p = put("cur/f", "data", {"zel-uid=1234"});
  const std::string path = cache("cur/f");
  const std::string secs = std::to_string(p.lastModified);
  RunOutput r = run(verbose("cur/f", path, {"-T", secs, "-E", p.etag}));
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(helperLines().empty()) << helperText();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "entry created";

  // -setetag makes every entry stale.
  r = run(verbose("cur/f", path, {"-T", secs, "-E", p.etag, "-setetag"}));
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(lstatOf(path).st_uid, 1234u);
}

// ---- extended attributes --------------------------------------------------------------------

TEST_F(MetaApplyS3, MetadataNamesBecomeExtendedAttributes) {
  const std::string path = cache("x/f");
  put("x/f", "data",
      {"Colour=blue", "a-b=dash", "zel-blockuid=u123", "zel-blocksize=4096", "zelobj.bucket=bkt",
       "zelobj.other=oth", "zel-uid=1234"});
  RunOutput r = run(verbose("x/f", path));
  ASSERT_EQ(r.status, 0) << r.describe();
  struct Want {
    const char* name;
    std::optional<std::string> value;
  };
  // The stand-in keeps the file system's own namespaces under "trusted.".
  const Want wants[] = {
      {"user.colour", "blue"},
      {"user.a-b", "dash"},
      {"trusted.zel.blockuid", "u123"},
      {"trusted.zel.blocksize", "4096"},
      {"trusted.zelobj.bucket", "bkt"},
      {"user.zelobj.other", "oth"},
      {"user.zel-blockuid", std::nullopt},
      {"user.zel-uid", std::nullopt},
      {"user.zel-symlink", std::nullopt},
  };
  for (const auto& w : wants) EXPECT_EQ(lxattr(path, w.name), w.value) << w.name;
  bool sawTagforge = false;
  for (const auto& l : helperLines()) {
    if (l.rfind("tagforge ", 0) != 0) continue;
    sawTagforge = true;
    EXPECT_EQ(l.rfind("tagforge \"setxattr\" " + recorded(path) + " ", 0), 0u) << l;
    EXPECT_EQ(l.find("zel-uid"), std::string::npos) << l;
  }
  EXPECT_TRUE(sawTagforge) << helperText();
  EXPECT_EQ(lstatOf(path).st_uid, 1234u);
}

TEST_F(MetaApplyS3, AclWinsOverAttributeBuffer) {
  const std::string path = cache("acl/f");
  put("acl/f", "data", {std::string("zel-acl=") + kAcl, "zel-xattr-buf=zelattr1;x=user.frombuf=v"});
  RunOutput r = run(verbose("acl/f", path));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.err.find("setFileAttrs aclOk true xattrOk false xattrBufOk true"), std::string::npos)
      << r.err;
  EXPECT_EQ(helperLines().back(),
            helperLine("nodeforge", {"-Q", "0", "-B", "-F", path, "-P", kAcl}, 0));
  EXPECT_NE(attrBuffer(path).find("u:1000:r--"), std::string::npos);
  EXPECT_EQ(lxattr(path, "user.frombuf"), std::nullopt);
}

TEST_F(MetaApplyS3, AttributeBufferFromMetadataOrMetadataObject) {
  const std::string small = "zelattr1;x=user.small=v1";
  const std::string large = "zelattr1;x=user.big=" + std::string(2000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> meta;
    const std::string* metaObject;  // content of the ".zel/" object, or none
    const char* attr;
    std::optional<std::string> value;
    size_t written;  // bytes given to the attribute write; 0: no attribute write
  };
  const Case cases[] = {
      {"in-metadata", {"zel-xattr-buf=" + small}, nullptr, "user.small", "v1", small.size()},
      {"in-object", {"zel-xattr=yes"}, &large, "user.big", std::string(2000, 'b'), large.size()},
      // The metadata object is gone: nothing is applied, and that is not a failure.
      {"object-missing", {"zel-xattr=yes"}, nullptr, "user.big", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string object = std::string("buf/") + c.name;
    const std::string path = cache(object);
    put(object, "data", c.meta);
    if (c.metaObject) storeClientOk({"s3", "put", bucket_, ".zel/" + object, "-"}, *c.metaObject);
    RunOutput r = run(verbose(object, path));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(lxattr(path, c.attr), c.value);
    const std::string last = helperLines().back();
    if (c.written != 0) {
      EXPECT_EQ(last, bufferWriteLine(path, c.written));
    } else {
      EXPECT_EQ(last.find("\"-B\""), std::string::npos) << last;
    }
  }
}

// The metadata application after a download with -acl and -P: with -m, a metadata object that
// has not changed since then is fetched and applied all the same (the -m condition belongs to
// the object's data, and the data was downloaded).
TEST_F(MetaApplyS3, DownloadWithUnmodifiedMetadataObject) {
  const std::string path = precreate("ims/f");
  Put meta = put(".zel/ims/f", "zelattr1;x=user.big=" + std::string(1900, 'c'));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  put("ims/f", "data", {"zel-xattr=yes"});
  std::vector<std::string> a =
      verbose("ims/f", path, {"-acl", "-P", "-m", localStampTime(meta.lastModified)});
  a.back() = "download";
  RunOutput r = run(a);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(path), "data");
  EXPECT_EQ(lxattr(path, "user.big"), std::string(1900, 'c'));
}

// ---- links and directories ------------------------------------------------------------------

TEST_F(MetaApplyS3, SymbolicLink) {
  const std::string path = cache("ln/l");
  // An attribute buffer with an ACL, which the stand-in refuses on a link with status 22.
  const std::string buf = std::string("zelattr1;a=") + kAcl;
  Put p = put("ln/l", "../some/target",
              {"zel-symlink=true", "zel-uid=1234", "zel-gid=4321",
               "zel-mode=" + modeText(S_IFLNK | 0777), std::string("zel-atime=") + kAtimeText,
               std::string("zel-mtime=") + kMtimeText, "zel-xattr-buf=" + buf});
  RunOutput r = run(verbose("ln/l", path));
  ASSERT_EQ(r.status, 0) << r.describe();
  char target[256] = {};
  ASSERT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../some/target");
  struct stat st = lstatOf(path);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  // Times come from the stamp, never from the metadata.
  EXPECT_EQ(utcText(st.st_mtim.tv_sec), p.stamp);
  const std::string link = helperLine("nodeforge",
                                      {"-Q", "0", "-S", "../some/target", "-I", "5", "-L",
                                       std::to_string(prefixLen()), "-P", cache("ln"), "-K", "l"},
                                      0);
  const std::string text = helperText();
  EXPECT_NE(text.find(link), std::string::npos) << text;
  EXPECT_NE(text.find("\"-G\""), std::string::npos) << "link not stamped: " << text;
  EXPECT_EQ(helperLines().back(), bufferWriteLine(path, buf.size()));

  // Status 22 fails the request for anything but a link: the stand-in refuses a default ACL
  // on a regular file.
  const std::string file = cache("ln/notlink");
  put("ln/notlink", "x", {"zel-xattr-buf=zelattr1;d=" + std::string(kAcl)});
  r = run(verbose("ln/notlink", file));
  EXPECT_EQ(r.status, 22) << r.describe();
  EXPECT_NE(r.err.find("Unable to exec nodeforge to set ACL for file " + file), std::string::npos)
      << r.err;
}

TEST_F(MetaApplyS3, DirectoriesAndMissingObjects) {
  put("tree/sub/child", "c");
  put("dirobj/", "directory object", {"zel-mode=" + modeText(S_IFDIR | 0750), "zel-uid=1234"});
  struct Case {
    const char* object;
    std::string path;
    int status;
    bool dirExpected;
    const char* message;
  };
  const Case cases[] = {
      // Nothing under "tree/sub" as an object, but something under "tree/sub/".
      {"tree/sub", cache("tree/sub"), 0, true, "getobjmetats: enter isObjDir false"},
      // A directory object: an entry with attributes, then its metadata.
      {"dirobj/", cache("dirobj"), 0, true, "getobjmetats: enter isObjDir true"},
      {"tree/none", cache("tree/none"), 136, false, "Unable to head object tree/none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    RunOutput r = run(verbose(c.object, c.path));
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    struct stat st {};
    EXPECT_EQ(::lstat(c.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.dirExpected);
  }
  const std::vector<std::string> lines = helperLines();  // of the last run: nothing
  EXPECT_TRUE(lines.empty()) << helperText();

  struct stat st = lstatOf(cache("dirobj"));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 1234u);
}

TEST_F(MetaApplyS3, DirectoryEntryCommandLine) {
  put("d2/x/y", "c");
  RunOutput r = run(verbose("d2/x", cache("d2/x")));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(helperLines(), std::vector<std::string>{helperLine(
                               "nodeforge",
                               {"-Q", "0", "-d", "-I", "5", "-L", std::to_string(prefixLen()), "-P",
                                cache("d2"), "-K", "x"},
                               0)});
}

TEST_F(MetaApplyS3, SegmentedSize) {
  put("0-seg/good", "first", {"zel-size=1048576"});
  put("0-seg/bad", "first", {"zel-size=12x"});
  RunOutput r = run(verbose("seg/good", cache("seg/good"), {"-mode", "segmented"}));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(lstatOf(cache("seg/good")).st_size, 1048576);

  r = run(verbose("seg/bad", cache("seg/bad"), {"-mode", "segmented"}));
  EXPECT_EQ(r.status, 235) << r.describe();
  EXPECT_NE(r.err.find("NON_BREV_ERROR 235: \"head: error converting size: 12x\""),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(helperLines().empty()) << helperText();
}

// ---- secrets --------------------------------------------------------------------------------

TEST_F(MetaApplyS3, SecretKeyNeverLogged) {
  const std::string secret = "Sk3yNeverInLogs0123456789";
  const std::string object = "sec/f";
  const std::string path = cache(object);
  put(object, "data",
      {"zelobj.skey=" + secret, "zelobj.akey=AKIAVISIBLE", "zelobj.endpoint=http://e",
       "zel-xattr-buf=zelattr1;X;x=zelobj.skey=" + secret});
  const std::string logfile = dir_.file("request.log");
  const std::string trace = dir_.file("trace.log");
  struct Mode {
    const char* name;
    std::vector<std::string> extra;
  };
  const Mode modes[] = {
      {"stderr", {"-v", "-vm", "2"}},
      {"logfile", {"-v", "-logfile", logfile}},
      {"trace", {"-v", "-vm", "0"}},
  };
  std::string everything;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    RunOutput r = run(args(object, path, m.extra), {{"BLOBFERRY_HELPER_TRACE", trace}});
    ASSERT_EQ(r.status, 0) << r.describe();
    everything += r.out + r.err;
  }
  everything += readFile(logfile) + readFile(trace);
  // The lines were written, with the secret's name but never its value.
  EXPECT_NE(everything.find("getobjmetats: metadata: Zelobj.skey : "), std::string::npos);
  EXPECT_NE(everything.find("zelobj.akey AKIAVISIBLE"), std::string::npos);
  EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
  // The value itself reaches the entry.
  EXPECT_EQ(lxattr(path, "trusted.zelobj.skey"), secret);
}

}  // namespace
}  // namespace bf::itest
