// The stand-in nodeforge and tagforge on a real directory: entries, stamps, links, the
// attribute buffer and its inverse, the ACL read, the extended-attribute forms, the run record
// and the refusal of bad arguments. Checks go through independent tools (getfacl, the *xattr
// system calls), not through the stand-ins themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

std::string nodeforge() { return helpersDir() + "/nodeforge"; }
std::string tagforge() { return helpersDir() + "/tagforge"; }

std::optional<std::string> xattr(const std::string& path, const std::string& name) {
  char buf[8192];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void setXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

// getfacl's listing of the ACL without its "# file:" header.
std::string aclOf(const std::string& path) {
  RunOutput r = runProgram("getfacl", {"-n", "-p", "--omit-header", path});
  EXPECT_EQ(r.status, 0) << r.describe();
  return r.out;
}

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the stand-ins keep attributes under trusted.*: needs root";
  }
  RunOutput node(const std::vector<std::string>& args, const std::string& in = {}) {
    RunOptions o;
    o.stdinData = in;
    return runProgram(nodeforge(), args, o);
  }
  RunOutput tag(const std::vector<std::string>& args) { return runProgram(tagforge(), args); }
  std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  TempDir tmp_;
};

TEST_F(StandIns, AttributeBufferRestoresXattrsAndAcl) {
  const std::string src = tmp_.write("src", "data");
  setXattr(src, "user.colour", "deep blue");
  setXattr(src, "user.bin", std::string("\x00\x01;=%\n", 6));
  setXattr(src, "trusted.zel.blockuid", "uid-77");
  RunOutput r = runProgram("setfacl", {"-m", "u:1234:r--,g:99:rw-", src});
  ASSERT_EQ(r.status, 0) << r.describe();

  RunOutput read = node({"-X", "-A", "-F", src});
  ASSERT_EQ(read.status, 0) << read.describe();
  const std::string buffer = trimmed(read.out);
  ASSERT_FALSE(buffer.empty());
  for (char c : buffer) {
    ASSERT_TRUE(c > 0x20 && c < 0x7f) << "not header-safe: " << buffer;
  }

  // Written back with -O on standard input to a fresh file, and with -P as text.
  const std::string viaStdin = tmp_.write("dst1", "");
  RunOutput w = node({"-B", "-F", viaStdin, "-O", std::to_string(buffer.size())}, buffer);
  ASSERT_EQ(w.status, 0) << w.describe();
  const std::string viaText = tmp_.write("dst2", "");
  w = node({"-Q", "5", "-B", "-F", viaText, "-P", buffer});
  ASSERT_EQ(w.status, 0) << w.describe();

  for (const std::string& dst : {viaStdin, viaText}) {
    EXPECT_EQ(xattr(dst, "user.colour"), "deep blue") << dst;
    EXPECT_EQ(xattr(dst, "user.bin"), std::string("\x00\x01;=%\n", 6)) << dst;
    EXPECT_EQ(xattr(dst, "trusted.zel.blockuid"), "uid-77") << dst;
    EXPECT_EQ(aclOf(dst), aclOf(src)) << dst;
  }

  // Without -X the file system's own namespaces stay out of the buffer.
  read = node({"-A", "-F", src});
  ASSERT_EQ(read.status, 0) << read.describe();
  const std::string plain = tmp_.write("dst3", "");
  w = node({"-B", "-F", plain, "-P", trimmed(read.out)});
  ASSERT_EQ(w.status, 0) << w.describe();
  EXPECT_EQ(xattr(plain, "user.colour"), "deep blue");
  EXPECT_EQ(xattr(plain, "trusted.zel.blockuid"), std::nullopt);

  // clear-xattrs drops the ACL beyond the mode bits.
  w = node({"-B", "-F", viaStdin, "-O", "12"}, "clear-xattrs");
  ASSERT_EQ(w.status, 0) << w.describe();
  EXPECT_EQ(xattr(viaStdin, "system.posix_acl_access"), std::nullopt);
}

TEST_F(StandIns, AclReadOfEntriesWithoutAcl) {
  const std::string f = tmp_.write("f", "x");
  RunOutput r = node({"-A", "-F", f});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(trimmed(r.out), "");

  const std::string l = tmp_.file("l");
  ASSERT_EQ(symlink("f", l.c_str()), 0);
  r = node({"-A", "-F", l});
  EXPECT_EQ(r.status, 7) << r.describe();
  // A link written to with an ACL is refused with 22, which the caller accepts for links.
  r = node({"-B", "-F", l, "-P", "u::rw-,g::r--,o::r--"});
  EXPECT_EQ(r.status, 22) << r.describe();
}

TEST_F(StandIns, FileEntryStampAndCachedBits) {
  const std::string dir = tmp_.file("a/b");  // parents are created
  auto entry = [&](const std::string& etag) {
    return node({"-C", "-s", "1048576", "-I", "5", "-L", "3", "-E", etag, "-m",
                 "2024-02-03T04:05:06Z", "-P", dir, "-K", "obj"});
  };
  RunOutput r = entry("\"e1\"");
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(trimmed(r.out), "0");
  const std::string f = dir + "/obj";
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 1048576);
  EXPECT_EQ(st.st_blocks, 0) << "expected a sparse file";
  EXPECT_EQ(st.st_mtim.tv_sec, 1706933106);
  EXPECT_EQ(xattr(f, "trusted.blobferry.etag"), "\"e1\"");

  // A range written and stamped (as after a ranged download): the stamp names the ETag, but the
  // rest of the file is holes, so the entry is not complete.
  auto writeAt = [&](int64_t off, int64_t len) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string bytes(static_cast<size_t>(len), 'd');
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), len);
    ::close(fd);
  };
  writeAt(0, 65536);
  r = node({"-G", "-m", "2024-02-03T04:05:07Z", "-E", "\"e1\"", "-P", dir, "-K", "obj"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(xattr(f, "trusted.blobferry.etag"), "\"e1\"");
  EXPECT_EQ(trimmed(entry("\"e1\"").out), "0") << "holes taken for cached data";

  // All data written and stamped: the entry now holds complete data for that ETag.
  writeAt(0, 1048576);
  r = node({"-G", "-m", "2024-02-03T04:05:07Z", "-E", "\"e1\"", "-P", dir, "-K", "obj"});
  ASSERT_EQ(r.status, 0) << r.describe();
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1706933107);
  EXPECT_EQ(trimmed(entry("\"e1\"").out), "1");
  // A different ETag makes the cached data stale.
  EXPECT_EQ(trimmed(entry("\"e2\"").out), "0");
  EXPECT_EQ(xattr(f, "trusted.blobferry.etag"), "\"e2\"");

  // The stamp form with the snapshot and mapped lengths and -H.
  r = node({"-Q", "1", "-R", "4", "-L", "9", "-M", "2", "-H", "-G", "-m", "2024-02-03T04:05:08Z",
            "-E", "\"e3\"", "-P", dir, "-K", "obj"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(xattr(f, "trusted.blobferry.etag"), "\"e3\"");
  // Stamping a missing entry fails.
  r = node({"-G", "-m", "2024-02-03T04:05:08Z", "-E", "x", "-P", dir, "-K", "nope"});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.err.empty());
}

// The stamp's time text becomes the entry's modification time: calendar arithmetic across leap
// days, centuries and the epoch, fractions, and zone offsets.
TEST_F(StandIns, StampTimesFollowTheCalendar) {
  const std::string dir = tmp_.file("t");
  ASSERT_EQ(node({"-C", "-s", "0", "-I", "1", "-L", "1", "-E", "e", "-m", "2024-01-01T00:00:00Z",
                  "-P", dir, "-K", "f"})
                .status,
            0);
  const struct {
    const char* text;
    int64_t sec;
    long nsec;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2000-02-29T12:00:00Z", 951825600, 0},
      {"2100-03-01T00:00:00Z", 4107542400, 0},
      {"2024-02-03T04:05:06.5Z", 1706933106, 500000000},
      {"2024-02-03T06:05:06+02:00", 1706933106, 0},
      {"2024-02-02T23:05:06-05:00", 1706933106, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RunOutput r = node({"-G", "-m", c.text, "-E", "e", "-P", dir, "-K", "f"});
    ASSERT_EQ(r.status, 0) << r.describe();
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec);
  }
}

// The file-entry form drops data only when it was recorded for a different ETag: a download
// that does not stamp leaves its bytes without a recorded ETag, and the metadata application
// that follows must not turn them into holes.
TEST_F(StandIns, FileEntryKeepsDataUnlessAnotherEtagIsRecorded) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;  // ETag on the file before the entry form runs
    int64_t size;                         // -s of the entry form
    std::string want;                     // file content afterwards
  };
  const Case cases[] = {
      {"no recorded ETag", std::nullopt, 6, "abcdef"},
      {"same ETag, not complete", "\"e1\"", 6, "abcdef"},
      {"different ETag", "\"e0\"", 6, std::string(6, '\0')},
      {"no recorded ETag, shorter object", std::nullopt, 3, "abc"},
      {"no recorded ETag, longer object", std::nullopt, 8, std::string("abcdef\0\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = tmp_.write("d/f", "abcdef");
    if (c.recorded) setXattr(f, "trusted.blobferry.etag", *c.recorded);
    RunOutput r = node({"-C", "-s", std::to_string(c.size), "-I", "1", "-L", "1", "-E", "\"e1\"",
                        "-m", "2024-01-01T00:00:00Z", "-P", tmp_.file("d"), "-K", "f"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(trimmed(r.out), "0");
    EXPECT_EQ(readFile(f), c.want);
    EXPECT_EQ(xattr(f, "trusted.blobferry.etag"), "\"e1\"");
    ASSERT_EQ(unlink(f.c_str()), 0);
  }
}

// The metadata application runs, in this order: the file entry (-E etag), "tagforge setxattr"
// with the attributes named by the object's metadata, then the attribute write with the
// object's buffer or "clear-xattrs". The write replaces the ACL and the user attributes (and,
// for a -X buffer, the file system's own ones) with what the object carries, keeping what
// tagforge set just before for the same object.
TEST_F(StandIns, AttributeWriteReplacesWhatTheObjectDoesNotCarry) {
  struct Case {
    const char* name;
    std::vector<std::string> tagged;  // setxattr name/value pairs after the entry form
    bool newEtagAfterTagging;         // a later entry form of another object version
    std::string text;                 // -P text of the attribute write
    std::vector<std::pair<std::string, std::optional<std::string>>> want;  // stored names
  };
  const std::string acl = "u::rw-,u:1234:r--,g::r--,m::r--,o::---";
  const Case cases[] = {
      {"clear-xattrs keeps what tagforge just set",
       {"user.colour", "blue", "zel.blockuid", "b-2"},
       false,
       "clear-xattrs",
       {{"user.colour", "blue"},
        {"user.stale", std::nullopt},
        {"trusted.zel.blockuid", "b-2"},
        {"trusted.zelobj.bucket", "old"},
        {"system.posix_acl_access", std::nullopt}}},
      {"clear-xattrs without tagforge",
       {},
       false,
       "clear-xattrs",
       {{"user.stale", std::nullopt},
        {"trusted.zel.blockuid", "b-1"},
        {"system.posix_acl_access", std::nullopt}}},
      {"what tagforge set for an older version is not kept",
       {"user.colour", "blue"},
       true,
       "clear-xattrs",
       {{"user.colour", std::nullopt}, {"user.stale", std::nullopt}}},
      {"a buffer replaces user attributes",
       {"user.colour", "blue"},
       false,
       "zelattr1;x=user.new=n",
       {{"user.new", "n"},
        {"user.colour", "blue"},
        {"user.stale", std::nullopt},
        {"trusted.zel.blockuid", "b-1"},
        {"system.posix_acl_access", std::nullopt}}},
      {"a -X buffer replaces the own namespaces too",
       {},
       false,
       "zelattr1;X;x=zel.blocksize=4",
       {{"trusted.zel.blocksize", "4"},
        {"trusted.zel.blockuid", std::nullopt},
        {"trusted.zelobj.bucket", std::nullopt},
        {"user.stale", std::nullopt}}},
      {"an ACL text leaves attributes alone",
       {},
       false,
       acl,
       {{"user.stale", "s"}, {"trusted.zel.blockuid", "b-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = [&](const std::string& etag) {
      RunOutput r = node({"-s", "0", "-I", "1", "-L", "1", "-E", etag, "-m", "2024-01-01T00:00:00Z",
                          "-P", tmp_.file("d"), "-K", "f"});
      EXPECT_EQ(r.status, 0) << r.describe();
    };
    const std::string f = tmp_.write("d/f", "");
    setXattr(f, "user.stale", "s");
    setXattr(f, "trusted.zel.blockuid", "b-1");
    setXattr(f, "trusted.zelobj.bucket", "old");
    ASSERT_EQ(runProgram("setfacl", {"-m", "u:99:rwx", f}).status, 0);
    entry("\"e1\"");
    if (!c.tagged.empty()) {
      std::vector<std::string> args = {"setxattr", f};
      args.insert(args.end(), c.tagged.begin(), c.tagged.end());
      RunOutput r = tag(args);
      ASSERT_EQ(r.status, 0) << r.describe();
    }
    if (c.newEtagAfterTagging) entry("\"e2\"");
    RunOutput r = node({"-B", "-F", f, "-O", std::to_string(c.text.size())}, c.text);
    ASSERT_EQ(r.status, 0) << r.describe();
    for (const auto& [name, value] : c.want) EXPECT_EQ(xattr(f, name), value) << name;
    EXPECT_EQ(xattr(f, "trusted.blobferry.tagged").has_value(), c.text == acl && !c.tagged.empty());
    ASSERT_EQ(unlink(f.c_str()), 0);
  }
}

TEST_F(StandIns, DirectoryAndLinkEntries) {
  RunOutput r = node({"-H", "-d", "-I", "1", "-L", "2", "-P", tmp_.file("x/y"), "-K", "d"});
  ASSERT_EQ(r.status, 0) << r.describe();
  struct stat st {};
  ASSERT_EQ(stat(tmp_.file("x/y/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  r = node({"-C", "-d", "-s", "0", "-I", "1", "-m", "2024-01-01T00:00:00Z", "-L", "2", "-E", "de",
            "-P", tmp_.file("x/y"), "-K", "d"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(trimmed(r.out), "0");
  EXPECT_EQ(xattr(tmp_.file("x/y/d"), "trusted.blobferry.etag"), "de");

  // A link replaces the placeholder file that the entry form left.
  const std::string placeholder = tmp_.write("x/lnk", "");
  r = node({"-S", "../target path", "-I", "1", "-L", "2", "-P", tmp_.file("x"), "-K", "lnk"});
  ASSERT_EQ(r.status, 0) << r.describe();
  char target[256] = {};
  ASSERT_GT(readlink(placeholder.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../target path");
}

TEST_F(StandIns, TagforgeKeepsOwnNamespacesUnderTrusted) {
  const std::string f = tmp_.write("f", "");
  RunOutput r = tag({"setxattr", f, "zel.blockuid", "b-123", "user.note", "two words",
                     "zelobj.bucket", "0xliteral"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(xattr(f, "trusted.zel.blockuid"), "b-123");
  EXPECT_EQ(xattr(f, "zel.blockuid"), std::nullopt);
  setXattr(f, "trusted.private", "hidden");

  r = tag({"lsxattr", f});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.out.find("]: zel.blockuid\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("]: zelobj.bucket\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("]: user.note\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("trusted"), std::string::npos) << r.out;

  r = tag({"getxattr", f, "zel.blockuid", "user.note", "zelobj.bucket"});
  ASSERT_EQ(r.status, 0) << r.describe();
  const std::string want =
      "key \"zel.blockuid\" value \"b-123\"\n"
      "key \"user.note\" value \"0x74776f20776f726473\"\n"
      "key \"zelobj.bucket\" value \"0xliteral\"\n";
  EXPECT_EQ(r.out, want);

  r = tag({"getxattr", f, "user.absent"});
  EXPECT_EQ(r.status, 61) << r.describe();
}

// Every value survives getxattr then setxattr, and a value given to setxattr that getxattr
// would print as it is (metadata written by anyone, "0x4142" included) is stored unchanged.
TEST_F(StandIns, ValueTokensRoundTrip) {
  struct Case {
    std::string value;  // bytes of the attribute
    std::string token;  // what getxattr prints between the quotes
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"0x4142", "0x4142"},  // hex form of plain text: not hex-encoded itself
      {"0x41", "0x41"},
      {"0x414", "0x414"},    // odd digit count
      {"0xzz", "0xzz"},      // not hex digits
      {"0X2020", "0X2020"},  // upper-case prefix is no token
      {"two words", "0x74776f20776f726473"},
      {std::string("\x00\x7f", 2), "0x007f"},
      {"0x2020", "0x307832303230"},                          // would read back as two blanks
      {"0x307832303230", "0x3078333037383332333033323330"},  // reads back as the line above
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    const std::string src = tmp_.write("src", "");
    setXattr(src, "user.v", c.value);
    RunOutput r = tag({"getxattr", src, "user.v"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "key \"user.v\" value \"" + c.token + "\"\n");

    const std::string dst = tmp_.write("dst", "");
    r = tag({"setxattr", dst, "user.v", c.token});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(xattr(dst, "user.v"), c.value);
  }
}

TEST_F(StandIns, BadArgumentsAreRefused) {
  const std::string f = tmp_.write("f", "");
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string in;
  };
  const Case cases[] = {
      {"nodeforge", {}, ""},
      {"nodeforge", {"-Z"}, ""},
      {"nodeforge", {"-A", "-F"}, ""},
      {"nodeforge",
       {"-s", "x", "-I", "1", "-L", "1", "-E", "e", "-m", "2024-01-01T00:00:00Z", "-P", "/tmp",
        "-K", "n"},
       ""},
      {"nodeforge", {"-s", "1", "-E", "e", "-m", "yesterday", "-P", "/tmp", "-K", "n"}, ""},
      {"nodeforge", {"-B", "-F", f}, ""},
      {"nodeforge", {"-B", "-F", f, "-O", "5"}, "abc"},
      {"nodeforge", {"-B", "-F", f, "-P", "zelattr1;x=trusted.evil=1"}, ""},
      {"nodeforge", {"-B", "-F", f, "-P", "not an acl"}, ""},
      {"nodeforge", {"extra"}, ""},
      {"tagforge", {}, ""},
      {"tagforge", {"frob", f}, ""},
      {"tagforge", {"getxattr", f}, ""},
      {"tagforge", {"setxattr", f, "user.a"}, ""},
      {"tagforge", {"setxattr", f, "trusted.a", "1"}, ""},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.stdinData = c.in;
    RunOutput r = runProgram(helpersDir() + "/" + c.tool, c.args, o);
    std::string what = c.tool;
    for (const auto& a : c.args) what += " " + a;
    EXPECT_EQ(r.status, 22) << what << ": " << r.describe();
    EXPECT_NE(r.err.find(c.tool + ": "), std::string::npos) << what;
  }
}

TEST_F(StandIns, RunRecordAndTraceLines) {
  const std::string log = tmp_.file("runs.log");
  const std::string trace = tmp_.file("trace.log");
  RunOptions o;
  o.env = {{"BLOBFERRY_HELPER_LOG", log}, {"BLOBFERRY_HELPER_TRACE", trace}};
  RunOutput r = runProgram(nodeforge(), {"-T", "\"line one\"\n"}, o);
  ASSERT_EQ(r.status, 0) << r.describe();
  const std::string f = tmp_.write("f", "");
  o.stdinData = "clear-xattrs";
  r = runProgram(nodeforge(), {"-B", "-F", f, "-O", "12"}, o);
  ASSERT_EQ(r.status, 0) << r.describe();
  o.stdinData.clear();
  r = runProgram(tagforge(), {"lsxattr", f}, o);
  ASSERT_EQ(r.status, 0) << r.describe();

  EXPECT_EQ(readFile(trace), "\"line one\"\n");
  EXPECT_EQ(readFile(log),
            "nodeforge \"-T\" \"\\\"line one\\\"\\n\" stdin=0\n"
            "nodeforge \"-B\" \"-F\" \"" +
                f +
                "\" \"-O\" \"12\" stdin=12\n"
                "tagforge \"lsxattr\" \"" +
                f + "\" stdin=0\n");

  // Without the trace variable the line is discarded.
  r = runProgram(nodeforge(), {"-T", "x"});
  EXPECT_EQ(r.status, 0) << r.describe();
}

}  // namespace
}  // namespace bf::itest
