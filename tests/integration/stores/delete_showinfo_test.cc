// The "delete" and "showinfo" operations of the built program against the local S3 store:
// delete only removes an object whose cached path is gone, and its metadata object with it;
// showinfo's report compares the file with its object and, in the request server, is written
// as one block between whole answer lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/server_process.h"

namespace bf::itest {
namespace {

class Delete : public S3StoreTest {
 protected:
  std::string tag() const override { return "del"; }
};

TEST_F(Delete, PresentPathKeepsTheObject) {
  const std::string path = dir_.write("here", "x");
  put("here", "stored");
  put(".zel/here", "buffer");
  RunOutput r = run("delete", "here", path, {"-vm", "1"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "deleteObj: File " + path +
                                  " should have been deleted locally but file is "
                                  "present.Skipping to delete.."))
      << r.err;
  EXPECT_TRUE(exists("here"));
  EXPECT_TRUE(exists(".zel/here"));

  // A dangling symbolic link is a present path too: its status can be read.
  const std::string link = dir_.file("dangling");
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  r = run("delete", "here", link);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(exists("here"));
}

TEST_F(Delete, GonePathRemovesObjectAndMetadataObject) {
  struct Case {
    const char* name;
    bool marked;  // the object says it has a metadata object ("zel-xattr: yes")
    bool withMetadataObject;
    bool objectExists;
    bool metadataObjectStays;
  };
  const Case cases[] = {
      {"with metadata object", true, true, true, false},
      {"without metadata object", false, false, true, false},
      {"object already gone", false, false, false, false},
      // Left behind by a delete or rename that was stopped: no object claims it.
      {"object already gone, its metadata object left behind", false, true, false, false},
      // Without the marker, ".zel/<name>" is a user's own object, not the metadata object.
      {"a user's object under .zel/ stays", false, true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "gone/" + std::to_string(n++);
    if (c.objectExists) {
      put(key, "stored",
          c.marked ? std::vector<std::string>{"zel-xattr=yes"} : std::vector<std::string>{});
    }
    if (c.withMetadataObject) put(".zel/" + key, "buffer");
    RunOutput r = run("delete", key, dir_.file("absent"), {"-v", "-vm", "2"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(contains(r.err, "Deleted object " + key)) << r.err;
    EXPECT_FALSE(exists(key));
    EXPECT_EQ(exists(".zel/" + key), c.metadataObjectStays);
  }
}

TEST_F(Delete, Refusals) {
  put("kept", "stored");
  // Segmented mode is refused before the path is looked at.
  RunOutput r = run("delete", "kept", dir_.file("absent"), {"-mode", "segmented", "-vm", "1"});
  EXPECT_EQ(r.status, 156) << r.describe();
  EXPECT_TRUE(contains(r.err, "Chunky mode is not supported!")) << r.describe();
  EXPECT_TRUE(exists("kept"));
  // A store failure ends the request with the store's status.
  r = run(args("delete", {"-o", "kept", "-p", dir_.file("absent"), "-vm", "1"}, bucket_ + "-none"));
  EXPECT_EQ(r.status, 153) << r.describe();
  EXPECT_TRUE(contains(r.err, "Undable to delete object kept")) << r.describe();
}

class ShowInfo : public S3StoreTest {
 protected:
  std::string tag() const override { return "si"; }
  // A file of mode 0644 owned by 1000:100 with one user attribute, uploaded with -tagforge.
  std::string uploadedFile(const std::string& key) {
    const std::string path = dir_.write(key, "report data");
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(::lchown(path.c_str(), 1000, 100), 0);
    EXPECT_EQ(::setxattr(path.c_str(), "user.k", "v", 1, 0), 0);
    RunOutput r = run("upload", key, path, {"-tagforge"});
    EXPECT_EQ(r.status, 0) << r.describe();
    return path;
  }
};

TEST_F(ShowInfo, ReportOfAMatchingFile) {
  const std::string path = uploadedFile("rep");
  auto h = props("rep");
  ASSERT_TRUE(h);
  RunOutput r = run("showinfo", "rep", path, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const char* line :
       {"\t key a1:Zel-Xattr-Buf is the same\n", "\t key a2:Zel-Gid is the same\n",
        "\t key a3:Zel-Uid is the same\n", "\t key a4:Zel-Mode is the same\n"}) {
    EXPECT_TRUE(contains(r.out, line)) << line << r.out;
  }
  const std::string lm = h->str("lastModified");  // 2024-01-02T03:04:05.000Z, host in UTC
  EXPECT_TRUE(contains(r.out, "showInfo: Object: \n\tName:\t rep \t\n\tBucket:\t " + bucket_ +
                                  "\n\tSize:\t 11\n\tModTime: " + lm.substr(0, 19) +
                                  "Z\n\tMetadata:\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\t\tzel-uid : 1000\n")) << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(contains(r.out, "showInfo: File: \n\tName:\t rep\n\tPath:\t " + dir_.path() +
                                  "\n\tSize:\t 11\n\tInode:\t " + std::to_string(st.st_ino) +
                                  "\n\tUid:\t 1000\n\tGid:\t 100\n\tMode:\t -rw-r--r--\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\tExtAttr:\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\t\tzel-gid : 100\n")) << r.out;
}

TEST_F(ShowInfo, DifferencesMissingPiecesAndFailures) {
  const std::string path = uploadedFile("diff");
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  // Without -tagforge the file's buffer lacks the file system's namespaces: a1 differs too.
  RunOutput r = run("showinfo", "diff", path);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.out, "\t key a4:Zel-Mode is NOT the same\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\t key a3:Zel-Uid is the same\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\tMode:\t urwxr-xr-x\n")) << r.out;

  // An object without user metadata: every key differs, even one the file lacks as well.
  put("bare", "x");
  const std::string plain = dir_.write("plain", "x");
  r = run("showinfo", "bare", plain);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.out, "\t key a1:Zel-Xattr-Buf is NOT the same\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\tMetadata: -\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "ExtAttr:\n\t\tzel-xattr-buf")) << r.out;

  // A missing object fails with 136; a missing file with 2, before any report.
  r = run("showinfo", "absent", plain);
  EXPECT_EQ(r.status, 136) << r.describe();
  r = run("showinfo", "bare", dir_.file("absent"));
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_EQ(r.out, "");

  // A symbolic link carries no attributes of its own: reported from its properties, with and
  // without -tagforge (the helper refuses to read a link's attributes).
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink("plain", link.c_str()), 0);
  for (bool tagforge : {false, true}) {
    r = run("showinfo", "bare", link,
            tagforge ? std::vector<std::string>{"-tagforge"} : std::vector<std::string>{});
    EXPECT_EQ(r.status, 0) << tagforge << r.describe();
    EXPECT_TRUE(contains(r.out, "\tMode:\t Lrwxrwxrwx\n")) << r.out;
  }

  // A large attribute buffer: no report at all, and success.
  const std::string big(2000, 'b');
  ASSERT_EQ(::setxattr(plain.c_str(), "user.big", big.data(), big.size(), 0), 0);
  r = run("showinfo", "bare", plain);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "");
}

TEST_F(ShowInfo, SecretMetadataValuesAreMasked) {
  const std::string path = dir_.write("sec", "x");
  put("sec", "x", {"zelobj.skey=TopSecretValue1"});
  RunOutput r = run("showinfo", "sec", path);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.out, "zelobj.skey : ")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "TopSecretValue1")) << r.out;
}

// In the one-argument server form the answers keep standard output to themselves and the
// reports go to standard error, each one whole even when several requests report at once.
TEST_F(ShowInfo, ServerReportsStayWholeAndOffTheAnswers) {
  const std::string path = uploadedFile("srv");
  RunOutput single = run("showinfo", "srv", path, {"-tagforge"});
  ASSERT_EQ(single.status, 0) << single.describe();
  const std::string report = single.out;
  ASSERT_TRUE(contains(report, "\tExtAttr:\n")) << report;

  std::vector<std::string> lines, ids;
  std::string answers;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("r" + std::to_string(i));
    lines.push_back(requestLine(ids.back(), objectArgs("showinfo", "srv", path, {"-tagforge"})));
  }
  const std::string errPath = dir_.file("server.err");
  std::string out;
  {
    Server server({.env = opts().env, .unsetEnv = opts().unsetEnv, .errPath = errPath});
    for (const auto& l : lines) server.send(l + "\n");
    out = server.readUntilAnswered(ids);
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 0);
  }
  for (const auto& id : ids) {
    size_t p = out.find(id + ":0\n");
    ASSERT_NE(p, std::string::npos) << id << " has no whole answer line in:\n" << out;
    out.erase(p, id.size() + 3);
  }
  EXPECT_EQ(out, "") << "the answer stream holds more than answers";
  // Taking out every whole report leaves nothing of a report behind.
  std::string rest = readFile(errPath);
  size_t reports = 0;
  for (size_t p = rest.find(report); p != std::string::npos; p = rest.find(report)) {
    rest.erase(p, report.size());
    ++reports;
  }
  EXPECT_EQ(reports, 8u) << rest;
  EXPECT_FALSE(contains(rest, "key a")) << rest;
}

}  // namespace
}  // namespace bf::itest
