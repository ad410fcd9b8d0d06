// The "upload" operation of the built program against the local S3 store, checked with the
// independent client: files, links and directories with their metadata, a multipart upload, the
// unchanged-data paths of -E, the attribute buffer at the metadata object threshold, the inode
// check, the server's file slot, and files that change while they are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/util/timefmt.h"
#include "tests/integration/stores/s3_upload_fixture.h"
#include "tests/integration/support/fault_proxy.h"

namespace bf::itest {
namespace {

class Upload : public S3WriteTest {
 protected:
  // The stamp the stand-in helper recorded on the file: its ETag attribute.
  std::optional<std::string> stampedEtag(const std::string& path) const {
    return lxattr(path, "trusted.blobferry.etag");
  }
};

TEST_F(Upload, FileWithPropertiesAndAttributes) {
  const std::string data = patternBytes(100000, 1);
  const std::string path = dir_.write("f.bin", data);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::lchown(path.c_str(), 1234, 4321), 0);
  ASSERT_EQ(::lsetxattr(path.c_str(), "user.colour", "blue", 4, 0), 0);
  struct timespec ts[2] = {{1580702706, 0}, {1580706306, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);

  RunOutput r = upload("dir/f.bin", path, {"-tagforge", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(body("dir/f.bin") == data) << "stored bytes differ";
  auto h = head("dir/f.bin");
  ASSERT_TRUE(h);
  EXPECT_EQ(metaValue(*h, "zel-uid"), "1234");
  EXPECT_EQ(metaValue(*h, "zel-gid"), "4321");
  EXPECT_EQ(metaValue(*h, "zel-mode"), std::to_string(S_IFREG | 0640));
  EXPECT_EQ(metaValue(*h, "zel-atime"), "2020-02-03T04:05:06Z");
  EXPECT_EQ(metaValue(*h, "zel-mtime"), "2020-02-03T05:05:06Z");
  EXPECT_EQ(metaValue(*h, "zel-xattr-buf"), attrBuffer(path));
  EXPECT_FALSE(metaValue(*h, "zel-symlink"));
  EXPECT_FALSE(exists(".zel/dir/f.bin"));
  // Stamped with the new object's ETag.
  EXPECT_EQ(stampedEtag(path), h->str("etag"));
}

TEST_F(Upload, WithoutAttributeOptionsSendsNoMetadata) {
  const std::string path = dir_.write("plain", "plain data");
  RunOutput r = upload("plain", path);
  ASSERT_EQ(r.status, 0) << r.describe();
  auto h = head("plain");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->get("metadata")->members().empty()) << r.describe();
  EXPECT_EQ(body("plain"), "plain data");
  EXPECT_FALSE(stampedEtag(path)) << "stamped without -setetag";
}

TEST_F(Upload, SymbolicLinkAndDirectory) {
  const std::string target = "../some where/target file";
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dir = dir_.file("sub");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::setxattr(dir.c_str(), "user.d", "1", 1, 0), 0);

  RunOutput r = upload("link", link, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto h = head("link");
  ASSERT_TRUE(h);
  EXPECT_EQ(body("link"), target);
  EXPECT_EQ(metaValue(*h, "zel-symlink"), "true");
  EXPECT_EQ(metaValue(*h, "zel-mode"), std::to_string(S_IFLNK | 0777));
  EXPECT_FALSE(metaValue(*h, "zel-xattr-buf")) << "a link never carries an attribute buffer";

  // Without -tagforge a link still carries its marker, and nothing else.
  r = upload("link2", link);
  ASSERT_EQ(r.status, 0) << r.describe();
  h = head("link2");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->get("metadata")->members().size(), 1u);
  EXPECT_EQ(metaValue(*h, "zel-symlink"), "true");

  r = upload("sub/", dir, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  h = head("sub/");
  ASSERT_TRUE(h);
  EXPECT_EQ(body("sub/"), "directory object");
  EXPECT_EQ(metaValue(*h, "zel-mode"), std::to_string(S_IFDIR | 0750));
  EXPECT_EQ(metaValue(*h, "zel-xattr-buf"), attrBuffer(dir));
}

TEST_F(Upload, MultipartUploadIsByteIdentical) {
  // Four parts of 5 MiB (the multipart minimum) and a short fifth one.
  const std::string data = patternBytes(4 * 5 * 1024 * 1024 + 12345, 2);
  const std::string path = dir_.write("big", data);
  RunOutput r = upload("big", path, {"-blocksize-kib", "5120", "-setetag", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "fileSize 20983865 maxUploadParts 10000 partSize 5242880")) << r.err;
  auto h = head("big");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->str("etag").ends_with("-5\"")) << h->str("etag");
  EXPECT_TRUE(body("big") == data) << "stored bytes differ";
  EXPECT_EQ(stampedEtag(path), h->str("etag"));
}

TEST_F(Upload, UnchangedDataPaths) {
  const std::string data = patternBytes(30000, 3);
  const std::string path = dir_.write("u", data);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  RunOutput r = upload("u", path, {"-tagforge", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto first = head("u");
  ASSERT_TRUE(first);
  const std::string etag = first->str("etag");
  const std::string bare = etag.substr(1, etag.size() - 2);
  // Last-Modified has whole seconds: wait for the next one, so that any write would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // Same ETag, same metadata: nothing is sent, nothing stamped.
  ASSERT_EQ(::lremovexattr(path.c_str(), "trusted.blobferry.etag"), 0);
  r = upload("u", path, {"-tagforge", "-setetag", "-E", bare, "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "fileMetaDataMatch: match true")) << r.err;
  auto same = head("u");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->str("lastModified"), first->str("lastModified"));
  EXPECT_FALSE(stampedEtag(path)) << "stamped although nothing was sent";

  // Same ETag, new mode, with -tagforge: only the metadata is rewritten.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  r = upload("u", path, {"-tagforge", "-setetag", "-E", bare, "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "upload:update only metadata for object: u")) << r.err;
  EXPECT_FALSE(contains(r.err, "Uploaded file")) << r.err;
  auto updated = head("u");
  ASSERT_TRUE(updated);
  EXPECT_EQ(metaValue(*updated, "zel-mode"), std::to_string(S_IFREG | 0600));
  EXPECT_TRUE(body("u") == data);
  EXPECT_EQ(stampedEtag(path), updated->str("etag"));

  // Same ETag, new mode, without -tagforge: the data goes again, now with the file properties.
  // (The copy gave the object a new ETag.)
  const std::string etag2 = updated->str("etag");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  r = upload("u", path, {"-E", etag2.substr(1, etag2.size() - 2), "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Uploaded file " + path)) << r.err;
  auto again = head("u");
  ASSERT_TRUE(again);
  EXPECT_EQ(metaValue(*again, "zel-mode"), std::to_string(S_IFREG | 0604));
  EXPECT_TRUE(metaValue(*again, "zel-uid"));
  EXPECT_FALSE(metaValue(*again, "zel-xattr-buf"));

  // Another ETag: a plain full upload.
  r = upload("u", path, {"-E", "not-the-etag", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "match false")) << r.err;
  EXPECT_TRUE(contains(r.err, "Uploaded file " + path)) << r.err;
}

TEST_F(Upload, AttributeBufferAtTheMetadataObjectThreshold) {
  // The stand-in's buffer is a fixed prefix and the value; size the value for 1799 and 1800.
  const std::string probe = dir_.write("probe", "x");
  ASSERT_EQ(::setxattr(probe.c_str(), "user.k", "v", 1, 0), 0);
  const size_t overhead = attrBuffer(probe).size() - 1;

  for (size_t want : {size_t{1799}, size_t{1800}}) {
    SCOPED_TRACE(want);
    const std::string key = "attrs" + std::to_string(want);
    const std::string path = dir_.write(key, "data");
    const std::string value(want - overhead, 'v');
    ASSERT_EQ(::setxattr(path.c_str(), "user.k", value.data(), value.size(), 0), 0);
    const std::string buffer = attrBuffer(path);
    ASSERT_EQ(buffer.size(), want);

    RunOutput r = upload(key, path, {"-tagforge"});
    ASSERT_EQ(r.status, 0) << r.describe();
    auto h = head(key);
    ASSERT_TRUE(h);
    if (want < 1800) {
      EXPECT_EQ(metaValue(*h, "zel-xattr-buf"), buffer);
      EXPECT_FALSE(metaValue(*h, "zel-xattr"));
      EXPECT_FALSE(exists(".zel/" + key));
    } else {
      EXPECT_FALSE(metaValue(*h, "zel-xattr-buf"));
      EXPECT_EQ(metaValue(*h, "zel-xattr"), "yes");
      EXPECT_EQ(body(".zel/" + key), buffer);
      auto mh = head(".zel/" + key);
      ASSERT_TRUE(mh);
      EXPECT_TRUE(mh->get("metadata")->members().empty());
    }
  }
}

TEST_F(Upload, LargeBufferSkipsTheComparisonAndRewritesMetadata) {
  const std::string path = dir_.write("big-attrs", "same data");
  const std::string value(2000, 'w');
  ASSERT_EQ(::setxattr(path.c_str(), "user.k", value.data(), value.size(), 0), 0);
  RunOutput r = upload("big-attrs", path, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto h = head("big-attrs");
  ASSERT_TRUE(h);
  const std::string etag = h->str("etag");
  storeClientOk({"s3", "rm", bucket_, ".zel/big-attrs"});

  r = upload("big-attrs", path,
             {"-tagforge", "-E", etag.substr(1, etag.size() - 2), "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "upload:update only metadata for object: big-attrs")) << r.err;
  EXPECT_FALSE(contains(r.err, "fileMetaDataMatch")) << r.err;
  EXPECT_EQ(body(".zel/big-attrs"), attrBuffer(path));
}

TEST_F(Upload, Failures) {
  const std::string path = dir_.write("f", "data");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> extra;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"inode mismatch", path, {"-O", std::to_string(st.st_ino + 1)}, 236, "does not match"},
      {"missing file", dir_.file("absent"), {}, 2, "Unable to exec stat on filepath"},
      {"missing bucket", path, {"-b", "bf-no-such-bucket-upl"}, 153, "Unable to upload object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"-v", "-vm", "2"});
    RunOutput r = upload("failed", c.path, extra);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_TRUE(contains(r.out + r.err, c.message)) << r.describe();
  }
  EXPECT_FALSE(exists("failed"));
  // The matching inode uploads.
  RunOutput r = upload("f", path, {"-O", std::to_string(st.st_ino)});
  EXPECT_EQ(r.status, 0) << r.describe();
}

TEST_F(Upload, UnreadableFileIsAFileSideFailure) {
  const std::string path = dir_.write("fifo-dir/x", "");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A named pipe must not stall the request: it is sent as what its status says (no bytes).
  RunOutput r = upload("fifo", path);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_FALSE(r.timedOut);
}

TEST_F(Upload, ServerModeKeepsTheFileForTheAnswer) {
  const std::string path = dir_.write("srv", "server data");
  const std::string log = dir_.file("req.log");
  Server server({.env = opts().env});
  server.send(requestLine("7", args("upload", "srv", path, {"-v", "-logfile", log})) + "\n");
  EXPECT_EQ(server.readAnswer(60000), "7:0");
  server.closeInput();
  EXPECT_EQ(server.waitExit(), 0);
  // The runner found the opened file in the slot; the server closes it after the answer.
  const std::string logText = readFile(log);
  EXPECT_TRUE(contains(logText, "File to be closed : " + path + " (fd ")) << logText;
  EXPECT_EQ(body("srv"), "server data");
}

// A file that changes while it is read is never stored or stamped as if it were whole.
TEST_F(Upload, FileChangingWhileReadFails) {
  struct Case {
    const char* name;
    size_t size;
    const char* method;  // the request at which the file changes
    bool grow;           // append, else truncate
  };
  const Case cases[] = {
      // The change comes after the single PUT's body was read: caught before stamping.
      {"single PUT, file grows", 100000, "PUT", true},
      {"single PUT, file shrinks", 100000, "PUT", false},
      // The change comes when the multipart upload starts: the first part read fails.
      {"multipart, file shrinks", 11 * 1024 * 1024, "POST", false},
      {"multipart, file grows", 11 * 1024 * 1024, "POST", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "changing" + std::to_string(n++);
    const std::string path = dir_.write(key, patternBytes(c.size, 4));
    FaultProxy proxy(stores().s3Endpoint);
    ASSERT_TRUE(proxy.error().empty()) << proxy.error();
    FaultRule rule;
    rule.method = c.method;
    rule.fault.beforeForward = [path, grow = c.grow] {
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
    endpoint_ = proxy.endpoint();
    RunOutput r = upload(key, path, {"-setetag", "-blocksize-kib", "5120", "-vm", "1"});
    endpoint_.clear();
    EXPECT_EQ(r.status, 134) << r.describe();
    EXPECT_TRUE(contains(r.out + r.err, "changed while read")) << r.describe();
    EXPECT_FALSE(stampedEtag(path)) << "a changed file was stamped";
    if (std::string(c.method) == "POST") {
      EXPECT_FALSE(exists(key)) << "a multipart upload of a changed file was completed";
    }
  }
}

// Another writer replaces the object between the upload and the head that reads its time: the
// cached file does not hold those bytes, so it is not stamped and the request fails.
TEST_F(Upload, ObjectReplacedBeforeStampingIsNotStamped) {
  const std::string path = dir_.write("raced", "our bytes");
  FaultProxy proxy(stores().s3Endpoint);
  ASSERT_TRUE(proxy.error().empty()) << proxy.error();
  FaultRule rule;
  rule.method = "HEAD";
  const std::string bucket = bucket_;
  rule.fault.beforeForward = [bucket] {
    storeClient({"s3", "put", bucket, "raced", "-"}, "their bytes");
  };
  proxy.addRule(rule);
  endpoint_ = proxy.endpoint();
  RunOutput r = upload("raced", path, {"-setetag", "-vm", "1"});
  endpoint_.clear();
  EXPECT_EQ(r.status, 235) << r.describe();
  EXPECT_TRUE(contains(r.err, "changed after the upload")) << r.describe();
  EXPECT_FALSE(stampedEtag(path)) << "stamped with another writer's ETag";
  EXPECT_EQ(body("raced"), "their bytes");
}

}  // namespace
}  // namespace bf::itest
