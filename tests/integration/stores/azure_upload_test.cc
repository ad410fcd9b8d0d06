// The Azure "upload" and "delete" operations of the built program against Azurite, checked with
// the independent client: files, links and directories with their metadata in the "_" form,
// several blocks in flight, the unchanged-data paths of -E, a 0-length blob, the metadata blob
// at its threshold, files that change while they are read, keys kept out of the logs, and the
// delete rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stores/azure_write_fixture.h"
#include "tests/integration/support/fault_proxy.h"

namespace bf::itest {
namespace {

class AzUpload : public AzureWriteTest {};

TEST_F(AzUpload, FileWithPropertiesAndAttributesInAzureNames) {
  const std::string data = patternBytes(100000, 1);
  const std::string path = dir_.write("f.bin", data);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::lchown(path.c_str(), 1234, 4321), 0);
  ASSERT_EQ(::lsetxattr(path.c_str(), "user.colour", "blue", 4, 0), 0);
  struct timespec ts[2] = {{1580702706, 0}, {1580706306, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);

  RunOutput r = run("upload", "dir/f.bin", path, {"-tagforge", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(body("dir/f.bin") == data) << "stored bytes differ";
  auto p = props("dir/f.bin");
  ASSERT_TRUE(p);
  EXPECT_EQ(metaValue(*p, "zel_uid"), "1234");
  EXPECT_EQ(metaValue(*p, "zel_gid"), "4321");
  EXPECT_EQ(metaValue(*p, "zel_mode"), std::to_string(S_IFREG | 0640));
  EXPECT_EQ(metaValue(*p, "zel_atime"), "2020-02-03T04:05:06Z");
  EXPECT_EQ(metaValue(*p, "zel_mtime"), "2020-02-03T05:05:06Z");
  EXPECT_EQ(metaValue(*p, "zel_xattr_buf"), attrBuffer(path));
  for (const auto& [name, value] : p->get("metadata")->members()) {
    EXPECT_EQ(name.find('-'), std::string::npos) << "metadata name not in the Azure form: " << name;
  }
  EXPECT_FALSE(blobExists(".zel/dir/f.bin"));
  EXPECT_EQ(stampedEtag(path), p->str("etag"));
}

TEST_F(AzUpload, SymbolicLinkAndDirectory) {
  const std::string target = "../some where/target file";
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dir = dir_.file("sub");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);

  RunOutput r = run("upload", "link", link, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto p = props("link");
  ASSERT_TRUE(p);
  EXPECT_EQ(body("link"), target);
  EXPECT_EQ(metaValue(*p, "zel_symlink"), "true");
  EXPECT_EQ(metaValue(*p, "zel_mode"), std::to_string(S_IFLNK | 0777));
  EXPECT_FALSE(metaValue(*p, "zel_xattr_buf")) << "a link never carries an attribute buffer";

  // Without -tagforge a link carries its marker and nothing else; a file carries nothing.
  r = run("upload", "link2", link);
  ASSERT_EQ(r.status, 0) << r.describe();
  p = props("link2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get("metadata")->members().size(), 1u);
  EXPECT_EQ(metaValue(*p, "zel_symlink"), "true");

  r = run("upload", "sub/", dir, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  p = props("sub/");
  ASSERT_TRUE(p);
  EXPECT_EQ(body("sub/"), "directory object");
  EXPECT_EQ(metaValue(*p, "zel_mode"), std::to_string(S_IFDIR | 0750));
}

TEST_F(AzUpload, SeveralBlocksInFlightAreByteIdentical) {
  const std::string data = patternBytes(3 * 1024 * 1024 + 777, 2);
  const std::string path = dir_.write("big", data);
  RunOutput r =
      run("upload", "big", path, {"-blocksize-kib", "1024", "-max-upload-parts", "3", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(body("big") == data) << "stored bytes differ";
  auto p = props("big");
  ASSERT_TRUE(p);
  EXPECT_EQ(stampedEtag(path), p->str("etag"));
}

TEST_F(AzUpload, UnchangedDataPaths) {
  const std::string data = patternBytes(30000, 3);
  const std::string path = dir_.write("u", data);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  RunOutput r = run("upload", "u", path, {"-tagforge", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto first = props("u");
  ASSERT_TRUE(first);
  const std::string etag = first->str("etag");
  // Last-Modified has whole seconds: wait for the next one, so that any write would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // Same ETag, same metadata: nothing is sent, nothing stamped.
  ASSERT_EQ(::lremovexattr(path.c_str(), "trusted.blobferry.etag"), 0);
  r = run("upload", "u", path, {"-tagforge", "-setetag", "-E", etag, "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "azFileMetaDataMatch: match true")) << r.err;
  auto same = props("u");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->str("etag"), etag);
  EXPECT_EQ(same->str("lastModified"), first->str("lastModified"));
  EXPECT_FALSE(stampedEtag(path)) << "stamped although nothing was sent";

  // Same ETag, new mode, with -tagforge: only the metadata is replaced, then stamped.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  r = run("upload", "u", path, {"-tagforge", "-setetag", "-E", etag, "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "update only metadata for object: u")) << r.err;
  EXPECT_FALSE(contains(r.err, "Uploaded file done")) << r.err;
  auto updated = props("u");
  ASSERT_TRUE(updated);
  EXPECT_EQ(metaValue(*updated, "zel_mode"), std::to_string(S_IFREG | 0600));
  EXPECT_TRUE(body("u") == data);
  EXPECT_EQ(stampedEtag(path), updated->str("etag"));

  // Same ETag, new mode, neither -tagforge nor -acl: success, nothing sent.
  const std::string etag2 = updated->str("etag");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  r = run("upload", "u", path, {"-E", etag2, "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_FALSE(contains(r.err, "Uploaded file done")) << r.err;
  auto kept = props("u");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->str("etag"), etag2);
  EXPECT_EQ(metaValue(*kept, "zel_mode"), std::to_string(S_IFREG | 0600));

  // Another ETag: a full upload.
  r = run("upload", "u", path, {"-E", "not-the-etag", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Uploaded file done " + path + " err <nil>")) << r.err;
  EXPECT_NE(props("u")->str("etag"), etag2);
}

TEST_F(AzUpload, ZeroLengthBlobIsUploadedAgain) {
  put("empty", "");
  auto p = props("empty");
  ASSERT_TRUE(p);
  const std::string path = dir_.write("empty", "now with data");
  RunOutput r = run("upload", "empty", path, {"-E", p->str("etag"), "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(body("empty"), "now with data");
}

TEST_F(AzUpload, AttributeBufferAtTheMetadataBlobThreshold) {
  const std::string probe = dir_.write("probe", "x");
  ASSERT_EQ(::setxattr(probe.c_str(), "user.k", "v", 1, 0), 0);
  const size_t overhead = attrBuffer(probe).size() - 1;

  for (size_t want : {size_t{1799}, size_t{1800}}) {
    SCOPED_TRACE(want);
    const std::string name = "attrs" + std::to_string(want);
    const std::string path = dir_.write(name, "data");
    const std::string value(want - overhead, 'v');
    ASSERT_EQ(::setxattr(path.c_str(), "user.k", value.data(), value.size(), 0), 0);
    const std::string buffer = attrBuffer(path);
    ASSERT_EQ(buffer.size(), want);

    RunOutput r = run("upload", name, path, {"-tagforge"});
    ASSERT_EQ(r.status, 0) << r.describe();
    auto p = props(name);
    ASSERT_TRUE(p);
    if (want < 1800) {
      EXPECT_EQ(metaValue(*p, "zel_xattr_buf"), buffer);
      EXPECT_FALSE(metaValue(*p, "zel_xattr"));
      EXPECT_FALSE(blobExists(".zel/" + name));
    } else {
      EXPECT_FALSE(metaValue(*p, "zel_xattr_buf"));
      EXPECT_EQ(metaValue(*p, "zel_xattr"), "yes");
      EXPECT_EQ(body(".zel/" + name), buffer);
      auto mp = props(".zel/" + name);
      ASSERT_TRUE(mp);
      EXPECT_TRUE(mp->get("metadata")->members().empty());
    }
  }
}

TEST_F(AzUpload, FailuresAndKeysKeptOutOfTheLogs) {
  RunOutput r = run("upload", "gone", dir_.file("missing"), {"-v", "-vm", "2"});
  EXPECT_EQ(r.status, 2) << r.describe();  // file-side: the status of ENOENT
  EXPECT_TRUE(contains(r.err, "Unable to exec stat on filepath")) << r.err;
  EXPECT_TRUE(contains(r.err, "azUpload enter")) << r.err;

  // A container that does not exist: the service's refusal, with its status.
  const std::string path = dir_.write("f", "data");
  std::vector<std::string> a = args("upload", "f", path, {"-v", "-vm", "2", "-http-debug"});
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "-b") a[i + 1] = container_ + "-none";
  }
  r = runBlobferry(a, opts());
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to upload object f ")) << r.err;
  EXPECT_FALSE(contains(r.out + r.err, stores().azKey)) << "the account key was logged";
}

// A file that changes while it is read never has its block list committed, and is not stamped.
TEST_F(AzUpload, FileChangingWhileReadFails) {
  for (bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    const std::string name = grow ? "grows" : "shrinks";
    const std::string path = dir_.write(name, patternBytes(3 * 1024 * 1024, 4));
    FaultProxy proxy(stores().azEndpoint);
    ASSERT_TRUE(proxy.error().empty()) << proxy.error();
    FaultRule rule;
    rule.method = "PUT";  // the first block: the second is read after it was sent
    rule.fault.beforeForward = [path, grow] {
      if (grow) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) {
          (void)!::write(fd, "more", 4);
          ::close(fd);
        }
      } else {
        (void)!::truncate(path.c_str(), 1000);
      }
    };
    proxy.addRule(rule);
    endpoint_ = proxy.endpoint() + "/" + stores().azAccount;
    RunOutput r = run("upload", name, path, {"-setetag", "-blocksize-kib", "1024", "-vm", "1"});
    endpoint_.clear();
    EXPECT_NE(r.status, 0) << r.describe();
    EXPECT_TRUE(contains(r.out + r.err, "changed while read")) << r.describe();
    EXPECT_FALSE(stampedEtag(path)) << "a changed file was stamped";
    EXPECT_FALSE(blobExists(name)) << "the block list of a changed file was committed";
  }
}

// Another writer replaces the blob between the upload and the stamping: the cached file does not
// hold those bytes, so it is not stamped and the request fails.
TEST_F(AzUpload, BlobReplacedBeforeStampingIsNotStamped) {
  const std::string path = dir_.write("raced", "our bytes");
  FaultProxy proxy(stores().azEndpoint);
  ASSERT_TRUE(proxy.error().empty()) << proxy.error();
  FaultRule rule;
  rule.method = "HEAD";
  const std::string container = container_;
  rule.fault.beforeForward = [container] {
    storeClient({"az", "put", container, "raced", "-"}, "their bytes");
  };
  proxy.addRule(rule);
  endpoint_ = proxy.endpoint() + "/" + stores().azAccount;
  RunOutput r = run("upload", "raced", path, {"-setetag", "-vm", "1"});
  endpoint_.clear();
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "changed after the upload")) << r.describe();
  EXPECT_FALSE(stampedEtag(path)) << "stamped with another writer's ETag";
  EXPECT_EQ(body("raced"), "their bytes");
}

TEST_F(AzUpload, ServerModeKeepsTheFileForTheAnswer) {
  const std::string path = dir_.write("srv", "served data");
  Server server({.env = opts().env});
  server.send(requestLine("7", args("upload", "srv", path)) + "\n");
  EXPECT_EQ(server.readAnswer(60000), "7:0");
  server.closeInput();
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_EQ(body("srv"), "served data");
}

class AzDelete : public AzureWriteTest {};

TEST_F(AzDelete, PresentPathKeepsTheBlob) {
  put("kept", "data");
  const std::string path = dir_.write("kept", "data");
  RunOutput r = run("delete", "kept", path, {"-vm", "1"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "should have been deleted locally but file is present")) << r.err;
  EXPECT_TRUE(blobExists("kept"));
}

TEST_F(AzDelete, GonePathRemovesBlobAndMetadataBlob) {
  struct Case {
    const char* name;
    bool withMetadataBlob;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"plain", true, {}},
      {"without-metadata-blob", false, {}},
      // Segmented mode deletes the blob named by -o itself, not a "0-" name.
      {"segmented", true, {"-mode", "segmented"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, "data");
    if (c.withMetadataBlob) put(std::string(".zel/") + c.name, "buffer");
    RunOutput r = run("delete", c.name, dir_.file(std::string("gone-") + c.name), c.extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_FALSE(blobExists(c.name));
    EXPECT_FALSE(blobExists(std::string(".zel/") + c.name));
  }
}

TEST_F(AzDelete, MissingBlobFails) {
  RunOutput r = run("delete", "never", dir_.file("never"), {"-v", "-vm", "2"});
  EXPECT_EQ(r.status, 136) << r.describe();  // the status of "BlobNotFound"
  EXPECT_TRUE(contains(r.err, "Undable to delete object never")) << r.describe();
}

}  // namespace
}  // namespace bf::itest
