// The tree of the round-trip store test (roundtrip_test.cc): two owners, several modes (set-id and
// sticky bits included), times, user attributes, an ACL, a default ACL on a directory, symbolic
// links and a file of three 5 MiB parts or blocks; how to build it, and how to compare a tree
// that came back with the original.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {

struct TreeEntry {
  std::string rel;  // path below the tree's root; the object name ("/" added for directories)
  char type;        // 'd', 'f', 'l'
  mode_t mode;      // permission and special bits (not for links)
  uid_t uid;
  gid_t gid;
  std::string data;  // file data or link target
  std::vector<std::pair<std::string, std::string>> xattrs;
  std::vector<std::string> setfacl;  // setfacl arguments before the path
  time_t atime = 0, mtime = 0;       // files and directories
};

inline std::string objectName(const TreeEntry& e) { return e.type == 'd' ? e.rel + "/" : e.rel; }

inline std::vector<TreeEntry> roundTripTree() {
  const time_t t0 = 1600000000;
  return {
      {"d1",
       'd',
       02775,
       1000,
       100,
       "",
       {{"user.dir", "yes"}},
       {"-m", "u:3000:rwx", "-d", "-m", "u:3000:r-x"},
       t0,
       t0 + 10},
      // Three parts of 5 MiB; inherits d1's default ACL.
      {"d1/f1",
       'f',
       04755,
       1000,
       100,
       patternBytes(11 * 1024 * 1024 + 77, 9),
       {{"user.a", "x y"}, {"user.bin", std::string("\x01\x00\xff", 3)}},
       {},
       t0 + 20,
       t0 + 30},
      {"d1/f2", 'f', 0640, 2000, 200, "small", {}, {"-m", "g:4000:r--"}, t0 + 40, t0 + 50},
      {"d1/l2", 'l', 0, 1000, 100, "../d2", {}, {}},
      {"d2", 'd', 01777, 2000, 200, "", {{"user.sticky", "1"}}, {}, t0 + 60, t0 + 70},
      {"l1", 'l', 0, 2000, 200, "d1/f1", {}, {}},
      {"f3", 'f', 02750, 2000, 100, "", {}, {}, t0 + 80, t0 + 90},
  };
}

// Creates the tree under root (an existing directory inside dir).
inline void buildTree(const TempDir& dir, const std::string& root,
                      const std::vector<TreeEntry>& tree) {
  for (const TreeEntry& e : tree) {
    const std::string p = root + "/" + e.rel;
    if (e.type == 'd') {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    } else if (e.type == 'f') {
      dir.write(p.substr(dir.path().size() + 1), e.data);
    } else {
      ASSERT_EQ(::symlink(e.data.c_str(), p.c_str()), 0) << p;
    }
    ASSERT_EQ(::lchown(p.c_str(), e.uid, e.gid), 0) << p;
    if (e.type != 'l') {
      ASSERT_EQ(::chmod(p.c_str(), e.mode), 0) << p;
    }
    for (const auto& [k, v] : e.xattrs) {
      ASSERT_EQ(::lsetxattr(p.c_str(), k.c_str(), v.data(), v.size(), 0), 0) << p << " " << k;
    }
    if (!e.setfacl.empty()) {
      std::vector<std::string> a = e.setfacl;
      a.push_back(p);
      RunOutput r = runProgram("setfacl", a);
      ASSERT_EQ(r.status, 0) << r.describe();
    }
  }
  // Times last, deepest first: creating children changes a directory's times.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (it->type == 'l') continue;
    const std::string p = root + "/" + it->rel;
    struct timespec ts[2] = {{it->atime, 0}, {it->mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
}

inline ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Brings the tree back under root (an empty directory) with the fixture's runner
// run(op, objectName, path, extraOptions): directories first, then the files (an entry by
// "lookupts", the data by "download") and links inside them, then the directories' metadata
// again, since creating their entries changed their times. Each request names the parent's
// inode in the fresh tree.
template <class Run>
void restoreTree(const Run& run, const std::string& root, const std::vector<TreeEntry>& tree) {
  auto restore = [&](const std::string& op, const TreeEntry& e, std::vector<std::string> extra) {
    const std::string p = root + "/" + e.rel;
    const std::string parent = p.substr(0, p.rfind('/'));
    extra.insert(extra.end(), {"-I", std::to_string(inodeOf(parent)), "-vm", "1"});
    RunOutput r = run(op, objectName(e), p, extra);
    ASSERT_EQ(r.status, 0) << op << " " << e.rel << ": " << r.describe();
  };
  for (const TreeEntry& e : tree) {
    if (e.type == 'd') restore("getobjmetats", e, {});
  }
  for (const TreeEntry& e : tree) {
    if (e.type == 'f') {
      restore("lookupts", e, {});
      restore("download", e, {"-acl", "-P", "-setetag", "-blocksize-kib", "5120"});
    }
    if (e.type == 'l') restore("getobjmetats", e, {});
  }
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (it->type == 'd') restore("getobjmetats", *it, {});
  }
}

// getfattr and getfacl of the entries, run inside root so that both trees print the same
// names. getfacl's flags line shows the set-id and sticky bits, which are not restored.
inline std::string attrsAndAcls(const std::string& root, const std::vector<TreeEntry>& tree) {
  std::vector<std::string> names, aclNames;
  for (const TreeEntry& e : tree) {
    names.push_back(e.rel);
    if (e.type != 'l') aclNames.push_back(e.rel);
  }
  RunOptions o;
  o.cwd = root;
  std::vector<std::string> ga = {"-d", "-h"};
  ga.insert(ga.end(), names.begin(), names.end());
  RunOutput fa = runProgram("getfattr", ga, o);
  EXPECT_EQ(fa.status, 0) << fa.describe();
  std::vector<std::string> aa = {"-n"};
  aa.insert(aa.end(), aclNames.begin(), aclNames.end());
  RunOutput acl = runProgram("getfacl", aa, o);
  EXPECT_EQ(acl.status, 0) << acl.describe();
  std::string text = fa.out + "----\n";
  for (size_t p = 0; p < acl.out.size();) {
    size_t nl = acl.out.find('\n', p);
    if (nl == std::string::npos) nl = acl.out.size();
    std::string line = acl.out.substr(p, nl - p);
    if (!line.starts_with("# flags:")) text += line + "\n";
    p = nl + 1;
  }
  return text;
}

// The tree that came back (dst) against the original (src): types, owners, link targets,
// permission bits (the set-id and sticky bits are never restored), times, data, attributes and
// ACLs.
inline void expectSameTree(const std::string& src, const std::string& dst,
                           const std::vector<TreeEntry>& tree) {
  for (const TreeEntry& e : tree) {
    SCOPED_TRACE(e.rel);
    struct stat a {
    }, b{};
    ASSERT_EQ(::lstat((src + "/" + e.rel).c_str(), &a), 0);
    ASSERT_EQ(::lstat((dst + "/" + e.rel).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    if (e.type == 'l') {
      char target[256];
      ssize_t n = ::readlink((dst + "/" + e.rel).c_str(), target, sizeof target);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(target, static_cast<size_t>(n)), e.data);
      continue;
    }
    // The source's permission bits, as an ACL's mask may have changed the group bits since
    // chmod.
    EXPECT_EQ(b.st_mode & 07777, a.st_mode & 0777);
    EXPECT_EQ(b.st_mtim.tv_sec, e.mtime);
    EXPECT_EQ(b.st_atim.tv_sec, e.atime);
    if (e.type == 'f') {
      EXPECT_EQ(b.st_size, a.st_size);
      EXPECT_TRUE(readFile(dst + "/" + e.rel) == e.data) << "data differs";
    }
  }
  const std::string want = attrsAndAcls(src, tree);
  for (const char* piece :
       {"user.a=\"x y\"", "user.bin=", "default:user:3000:r-x", "group:4000:r--"}) {
    EXPECT_TRUE(contains(want, piece)) << piece << " missing from the source's listing:\n" << want;
  }
  EXPECT_EQ(attrsAndAcls(dst, tree), want);
}

}  // namespace bf::itest
