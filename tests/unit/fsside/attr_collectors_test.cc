// The collectors end to end against fake helper scripts and real files.
#include "src/fsside/attr_collectors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "tests/unit/fsside/fake_helpers.h"

namespace bf {
namespace {

using meta::MetadataMap;

// Runs the attribute collectors against scripted nodeforge and tagforge helpers and against real
// files and links in the fixture's directory. A test sets up helper output, exit statuses or
// files, fills a CollectParams, calls a collector, then checks the metadata map, the error chain,
// the log or the recorded command lines. What is set for a helper stays in force for later calls
// in the same test, so a second step either builds on it or resets it. The message comes from the
// outermost error, the helper's status from the HelperRunError wrapped inside it.
class Collectors : public fstest::FakeHelpers {
 protected:
  CollectParams params(const std::string& path = "/cache/f") {
    CollectParams p;
    p.filePath = path;
    return p;
  }
  // The BrevError message, or "" when e is not one.
  static std::string brevMsg(const Err& e) {
    // Looks at the outermost error only, without searching the chain; a null e also gives "",
    // since dynamic_cast of a null pointer is null.
    auto* b = dynamic_cast<const BrevError*>(e.get());
    return b ? b->msg() : "";
  }
  static int helperStatus(const Err& e) {
    auto* r = findAs<HelperRunError>(e);
    // Process exit statuses lie in 0 to 255, so -100 cannot be mistaken for one when the chain
    // holds no HelperRunError.
    return r ? r->exitStatus() : -100;
  }
};

TEST_F(Collectors, AttributeBufferCallArguments) {
  struct Case {
    bool verbose, tagforge;
    std::string op;
    int64_t pMode;
    std::string want;
  };
  // -Q carries ReqIdStr and appears only with the verbose flag. -X appears for tagforge, for
  // "upload-attrs" and for a rename with pMode 11, but not with pMode 1. When both are present, -Q
  // comes before -X, and -A -F with the path ends the line.
  const Case cases[] = {
      {false, false, "upload", 0, "-A -F /cache/f"},
      {true, false, "upload", 0, "-Q 9 -A -F /cache/f"},
      {false, true, "upload", 0, "-X -A -F /cache/f"},
      {true, false, "upload-attrs", 0, "-Q 9 -X -A -F /cache/f"},
      {false, false, "rename", 11, "-X -A -F /cache/f"},
      {false, false, "rename", 1, "-A -F /cache/f"},
  };
  for (const auto& c : cases) {
    // The record gathers one line per run of the helper, so it is removed here; otherwise the
    // second case would see the first case's line as well.
    unlink(file("nodeforge.calls").c_str());
    ErrorLogInfo elog;
    elog.VerboseFlag = c.verbose;
    elog.ReqIdStr = "9";
    elog.LogFileEnabled = true;  // log lines to a file, not as trace runs of the helper
    elog.Logfile = file("log");
    CollectParams p = params();
    p.elog = &elog;
    p.tagforge = c.tagforge;
    p.operation = c.op;
    p.pMode = c.pMode;
    MetadataMap m;
    std::optional<std::string> large;
    ASSERT_EQ(getExtAttrs(p, &m, &large), nullptr);
    EXPECT_EQ(calls("nodeforge"), c.want + "\n") << c.op;
  }
}

TEST_F(Collectors, AttributeBufferPlacement) {
  struct Case {
    std::string out;
    bool az;
    MetadataMap want;
    bool large;
  };
  const std::string b1799(1799, 'x');
  const std::string b1800(1800, 'x');
  // The length that counts is the one after trimming: 1799 bytes and a newline are 1800 bytes of
  // output but still go inline, while 1800 bytes of text do not. Blank output trims to nothing and
  // leaves no entry at all.
  const Case cases[] = {
      {"  \n", false, {}, false},
      {"  buf  \n", false, {{"zel-xattr-buf", "buf"}}, false},
      {b1799 + "\n", false, {{"zel-xattr-buf", b1799}}, false},
      {b1800, false, {{"zel-xattr", "yes"}}, true},
      {"buf", true, {{"zel_xattr_buf", "buf"}}, false},
      {b1800, true, {{"zel_xattr", "yes"}}, true},
  };
  for (const auto& c : cases) {
    output("nodeforge", "", c.out);
    CollectParams p = params();
    p.az = c.az;
    // The comparison below is of the whole map, so this entry shows that getExtAttrs clears what
    // it was given before it adds its own.
    MetadataMap m{{"stale", "1"}};
    std::optional<std::string> large;
    ASSERT_EQ(getExtAttrs(p, &m, &large), nullptr);
    EXPECT_EQ(m, c.want) << c.out.size();
    EXPECT_EQ(large.has_value(), c.large) << c.out.size();
    // The map then holds only a "yes" marker, and the text itself comes back whole through large.
    if (c.large) {
      EXPECT_EQ(*large, b1800);
    }
  }
}

TEST_F(Collectors, AttributeBufferHelperFailure) {
  exitStatus("nodeforge", "", 5);
  MetadataMap m;
  std::optional<std::string> large;
  Err e = getExtAttrs(params(), &m, &large);
  EXPECT_EQ(brevMsg(e), "Unable to exec nodeforge to get ACL for file /cache/f");
  EXPECT_EQ(helperStatus(e), 5);
  // The helper's status 5 is also what exitStatusOf reports for the whole chain, so wrapping the
  // error does not change it.
  EXPECT_EQ(exitStatusOf(e), 5);

  removeHelper("nodeforge");
  e = getExtAttrs(params(), &m, &large);
  EXPECT_EQ(brevMsg(e), "Unable to exec nodeforge to get ACL for file /cache/f");
  ASSERT_NE(findAs<HelperRunError>(e), nullptr);
  // The message is the same as for a helper that ran and failed; only ran() tells the two apart.
  EXPECT_FALSE(findAs<HelperRunError>(e)->ran());
}

TEST_F(Collectors, PerAttributeFormSelectsInListingOrder) {
  // The first line is dropped as a header even though it has the shape of an entry. Of the rest,
  // the security and trusted names are not collected, nor is user.Zel-BlockUID, which without its
  // prefix would differ from the name made from zel.blockuid only in letter case.
  output("tagforge", "lsxattr",
         "[0]: user.header-is-skipped\n"
         "[0]: user.b\n"
         "[1]: security.selinux\n"
         "[2]: user.Zel-BlockUID\n"
         "[3]: zel.blockuid\n"
         "[4]: trusted.x\n"
         "[5]: zelobj.bucket\n"
         "[6]: user.a-b\n");
  output("tagforge", "getxattr",
         "key \"user.b\" value \"2\"\n"
         "key \"zel.blockuid\" value \"uid9\"\n"
         "key \"zelobj.bucket\" value \"bk\"\n"
         "key \"user.a-b\" value \"x\"\n");
  CollectParams p = params();
  // Switches getExtAttrs from the single nodeforge buffer to the tagforge calls, one for the
  // listing and one for the values.
  p.disableLargeAttr = true;
  MetadataMap m;
  std::optional<std::string> large;
  ASSERT_EQ(getExtAttrs(p, &m, &large), nullptr);
  EXPECT_FALSE(large.has_value());
  // All selected names go into one getxattr call, in the order of the listing.
  EXPECT_EQ(calls("tagforge"),
            "lsxattr /cache/f\n"
            "getxattr /cache/f user.b zel.blockuid zelobj.bucket user.a-b\n");
  // "user." is cut off, zel.blockuid gets a dash for its dot, and zelobj.bucket keeps its name.
  const MetadataMap want{
      {"b", "2"}, {"zel-blockuid", "uid9"}, {"zelobj.bucket", "bk"}, {"a-b", "x"}};
  EXPECT_EQ(m, want);
  EXPECT_EQ(calls("nodeforge"), "");  // no ACL without -acl
}

TEST_F(Collectors, PerAttributeFormWithoutNamesRunsNoRead) {
  output("tagforge", "lsxattr", "header\n[0]: security.selinux\n");
  MetadataMap m;
  ASSERT_EQ(getUserExtAttrs(params(), &m), nullptr);
  EXPECT_TRUE(m.empty());
  // With nothing selected the value call is skipped, so tagforge is never run with a path and no
  // names.
  EXPECT_EQ(calls("tagforge"), "lsxattr /cache/f\n");
}

TEST_F(Collectors, PerAttributeHelperFailures) {
  output("tagforge", "lsxattr", "header\n[0]: user.a\n");
  // The listing printed is usable, but the status decides: its output yields no entries.
  exitStatus("tagforge", "lsxattr", 3);
  // Filled beforehand to show that the map is emptied on the failing path too.
  MetadataMap m{{"old", "1"}};
  Err e = getUserExtAttrs(params(), &m);
  EXPECT_EQ(brevMsg(e), "Error running lsxattr on file /cache/f");
  EXPECT_EQ(helperStatus(e), 3);
  EXPECT_TRUE(m.empty());

  // The earlier status would stop the run at the listing again. The listing text set above still
  // applies, so user.a is selected and getxattr is reached.
  exitStatus("tagforge", "lsxattr", 0);
  exitStatus("tagforge", "getxattr", 61);
  e = getUserExtAttrs(params(), &m);
  EXPECT_EQ(brevMsg(e), "Error running getxtattr on file /cache/f");
  EXPECT_EQ(helperStatus(e), 61);
}

TEST_F(Collectors, AclRoomAfterAttributes) {
  // With no attributes the room is 1800: an ACL of 1793 bytes fits ("zel-acl" takes 7), one of
  // 1794 does not. With "a" + 999 bytes used, the limit drops by 1000.
  struct Case {
    bool withAttr;
    size_t aclLen;
    bool added;
  };
  // In the third case "a" and its value use 1000 bytes, and 793 + 7 for the ACL make exactly 1800;
  // one byte more is refused.
  const Case cases[] = {
      {false, 1793, true}, {false, 1794, false}, {true, 793, true}, {true, 794, false}};
  for (const auto& c : cases) {
    output("tagforge", "lsxattr", c.withAttr ? "h\n[0]: user.a\n" : "h\n");
    // Set in every case, but read only when the listing names user.a.
    output("tagforge", "getxattr", "key \"user.a\" value \"" + std::string(999, 'v') + "\"\n");
    // The newline is trimmed before the length is taken, so aclLen is the size that counts.
    output("nodeforge", "", std::string(c.aclLen, 'u') + "\n");
    CollectParams p = params();
    p.acl = true;
    MetadataMap m;
    // An ACL that does not fit is no error, and the attributes already collected stay in the map.
    ASSERT_EQ(getUserExtAttrs(p, &m), nullptr);
    EXPECT_EQ(m.count(meta::kAcl), c.added ? 1u : 0u) << c.withAttr << " " << c.aclLen;
    EXPECT_EQ(m.count("a"), c.withAttr ? 1u : 0u);
  }
}

TEST_F(Collectors, AclReadOutcomes) {
  ErrorLogInfo verbose;
  verbose.VerboseFlag = true;
  verbose.ReqIdStr = "3";
  verbose.LogFileEnabled = true;
  verbose.Logfile = file("log");
  CollectParams p = params();
  p.elog = &verbose;

  output("nodeforge", "", "  u::rw-,g::r--  \n");
  MetadataMap m;
  ASSERT_EQ(getFileACL(p, &m, 1800), nullptr);
  EXPECT_EQ(m[meta::kAcl], "u::rw-,g::r--");
  // The ACL read never carries -Q or -X.
  EXPECT_EQ(calls("nodeforge"), "-A -F /cache/f\n");
  // The text is 13 bytes after trimming, and "zel-acl" adds 7, which gives the logged 20.
  EXPECT_NE(fstest::readAll(verbose.Logfile).find("getFileACL left 1800 len2 20"),
            std::string::npos);

  // A text that cannot travel in a header (a helper printing one entry per line) is left out,
  // and the log says so.
  output("nodeforge", "", "user::rw-\r\nx-amz-meta-forged: 1\ngroup::r--\n");
  m.clear();
  // The middle line of the text would read as a header of its own, so the whole ACL is dropped and
  // not just that line.
  ASSERT_EQ(getFileACL(p, &m, 1800), nullptr);
  EXPECT_TRUE(m.empty());
  EXPECT_NE(fstest::readAll(verbose.Logfile)
                .find("getFileACL: ACL of \"/cache/f\" left out: the store cannot carry its text"),
            std::string::npos);

  // Exit status 7: no ACL, no error.
  exitStatus("nodeforge", "", 7);
  m.clear();
  EXPECT_EQ(getFileACL(p, &m, 1800), nullptr);
  EXPECT_TRUE(m.empty());

  // Any other status fails.
  exitStatus("nodeforge", "", 2);
  Err e = getFileACL(p, &m, 1800);
  EXPECT_EQ(brevMsg(e), "Unable to exec nodeforge to get ACL for file /cache/f");
  EXPECT_EQ(helperStatus(e), 2);

  // A helper that cannot be started adds nothing and is not an error.
  removeHelper("nodeforge");
  // getExtAttrs treats the same missing helper as a failure; here the ACL is optional.
  EXPECT_EQ(getFileACL(p, &m, 1800), nullptr);
  EXPECT_TRUE(m.empty());
}

TEST_F(Collectors, FilePropertiesOfFileAndLink) {
  const std::string f = file("data");
  fstest::writeAll(f, "12345");
  ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  // Set after the content is written, because writing would move the modification time. The
  // fraction is cut off and not rounded: 999999999 ns still gives 22:13:20.
  struct timespec ts[2] = {{1600000000, 500}, {1700000000, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);

  MetadataMap m;
  ASSERT_EQ(getFileProperties(params(f), &m), nullptr);
  // Comparing the whole map also shows that a plain file without a mode gets neither zel-symlink
  // nor zel-size. zel-mode is decimal and includes the file type bits, here 33188.
  const MetadataMap want{
      {"zel-uid", std::to_string(getuid())},        {"zel-gid", std::to_string(getgid())},
      {"zel-mode", std::to_string(S_IFREG | 0644)}, {"zel-atime", "2020-09-13T12:26:40Z"},
      {"zel-mtime", "2023-11-14T22:13:20Z"},
  };
  EXPECT_EQ(m, want);

  const std::string l = file("link");
  // The target holds 5 bytes and its name has 4, so the size below tells whether the link was
  // followed.
  ASSERT_EQ(symlink("data", l.c_str()), 0);
  CollectParams p = params(l);
  p.mode = "segmented";
  m.clear();
  ASSERT_EQ(getFileProperties(p, &m), nullptr);
  EXPECT_EQ(m["zel-symlink"], "true");
  EXPECT_EQ(m["zel-mode"], std::to_string(S_IFLNK | 0777));
  EXPECT_EQ(m["zel-size"], "4");  // the link's own size: its target text
}

TEST_F(Collectors, FilePropertiesForAzureRenameEveryEntry) {
  const std::string l = file("link");
  // The target does not exist, which is no obstacle because the link itself is described.
  ASSERT_EQ(symlink("target", l.c_str()), 0);
  CollectParams p = params(l);
  p.az = true;
  // Stands for what earlier collectors left. getExtAttrs clears the map while this call keeps and
  // renames its entries, so for Azure the properties must come after the attributes.
  MetadataMap m{{"my-attr", "v"}, {"zel-xattr-buf", "b"}};
  ASSERT_EQ(getFileProperties(p, &m), nullptr);
  for (const auto& [name, value] : m) {
    EXPECT_EQ(name.find('-'), std::string::npos) << name;
  }
  EXPECT_EQ(m["my_attr"], "v");
  EXPECT_EQ(m["zel_xattr_buf"], "b");
  EXPECT_EQ(m["zel_symlink"], "true");
  EXPECT_EQ(m.count("zel_uid"), 1u);
}

TEST_F(Collectors, FilePropertiesOfMissingFile) {
  ErrorLogInfo elog;
  elog.LogFileEnabled = true;
  elog.Logfile = file("log");
  CollectParams p = params(file("missing"));
  p.elog = &elog;
  MetadataMap m;
  Err e = getFileProperties(p, &m);
  EXPECT_EQ(brevMsg(e), "Unable to exec stat on filepath " + file("missing"));
  ASSERT_NE(findAs<PathError>(e), nullptr);
  // The errno survives the wrapping, so callers can still tell a missing file from other failures.
  EXPECT_EQ(findAs<PathError>(e)->errnum(), ENOENT);
  EXPECT_TRUE(m.empty());
  EXPECT_NE(fstest::readAll(elog.Logfile).find("getFileProperties: lstat"), std::string::npos);
}

}  // namespace
}  // namespace bf
