// The "upload" operation of the built program on both stores, checked with the independent
// client: files, links and directories with their metadata in the store's names, the
// unchanged-data paths of -E, the attribute buffer at the metadata object threshold, attribute
// names that a store cannot carry in the per-attribute form, failures with their statuses and no
// key in the logs, the server's file slot, a named pipe, and files or objects that change during
// the request. What only one store does is in upload_s3_test.cc and azure_upload_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "src/util/timefmt.h"
#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/server_process.h"

namespace bf::itest {
namespace {

class Upload : public StoreParamTest {
 protected:
  std::string tag() const override { return "upl"; }
  // The ETag without its quotes, as the cache passes it with -E.
  static std::string bare(const std::string& etag) { return etag.substr(1, etag.size() - 2); }
  // The first line of text that holds what ("" when none does).
  static std::string lineWith(const std::string& text, const std::string& what) {
    for (const std::string& l : splitLines(text)) {
      if (contains(l, what)) return l;
    }
    return "";
  }
};

TEST_P(Upload, FileWithPropertiesAndAttributes) {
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
  EXPECT_EQ(metaValue(*p, "zel-uid"), "1234");
  EXPECT_EQ(metaValue(*p, "zel-gid"), "4321");
  EXPECT_EQ(metaValue(*p, "zel-mode"), std::to_string(S_IFREG | 0640));
  EXPECT_EQ(metaValue(*p, "zel-atime"), "2020-02-03T04:05:06Z");
  EXPECT_EQ(metaValue(*p, "zel-mtime"), "2020-02-03T05:05:06Z");
  EXPECT_EQ(metaValue(*p, "zel-xattr-buf"), attrBuffer(path));
  EXPECT_FALSE(metaValue(*p, "zel-symlink"));
  // Every name is in the store's own form (Azure: "_" where S3 has "-").
  const char other = store().az ? '-' : '_';
  for (const auto& [name, value] : p->get("metadata")->members()) {
    EXPECT_EQ(name.find(other), std::string::npos)
        << "metadata name not in the store's form: " << name;
  }
  EXPECT_FALSE(exists(".zel/dir/f.bin"));
  // Stamped with the new object's ETag.
  EXPECT_EQ(stampedEtag(path), p->str("etag"));
}

TEST_P(Upload, WithoutAttributeOptionsSendsNoMetadata) {
  const std::string path = dir_.write("plain", "plain data");
  RunOutput r = run("upload", "plain", path);
  ASSERT_EQ(r.status, 0) << r.describe();
  auto p = props("plain");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->get("metadata")->members().empty()) << r.describe();
  EXPECT_EQ(body("plain"), "plain data");
  EXPECT_EQ(stampedEtag(path), "") << "stamped without -setetag";
}

TEST_P(Upload, SymbolicLinkAndDirectory) {
  const std::string target = "../some where/target file";
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dir = dir_.file("sub");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::setxattr(dir.c_str(), "user.d", "1", 1, 0), 0);

  RunOutput r = run("upload", "link", link, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto p = props("link");
  ASSERT_TRUE(p);
  EXPECT_EQ(body("link"), target);
  EXPECT_EQ(metaValue(*p, "zel-symlink"), "true");
  EXPECT_EQ(metaValue(*p, "zel-mode"), std::to_string(S_IFLNK | 0777));
  EXPECT_FALSE(metaValue(*p, "zel-xattr-buf")) << "a link never carries an attribute buffer";

  // Without -tagforge a link still carries its marker, and nothing else.
  r = run("upload", "link2", link);
  ASSERT_EQ(r.status, 0) << r.describe();
  p = props("link2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get("metadata")->members().size(), 1u);
  EXPECT_EQ(metaValue(*p, "zel-symlink"), "true");

  r = run("upload", "sub/", dir, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  p = props("sub/");
  ASSERT_TRUE(p);
  EXPECT_EQ(body("sub/"), "directory object");
  EXPECT_EQ(metaValue(*p, "zel-mode"), std::to_string(S_IFDIR | 0750));
  EXPECT_EQ(metaValue(*p, "zel-xattr-buf"), attrBuffer(dir));
}

// -E with the object's ETag: unchanged data and metadata send nothing; a new mode with -tagforge
// rewrites the metadata only; another ETag uploads in full. (A new mode without -tagforge is
// handled differently by the two stores: see UploadS3 and UploadAzure.)
TEST_P(Upload, UnchangedDataPaths) {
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
  r = run("upload", "u", path, {"-tagforge", "-setetag", "-E", bare(etag), "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, store().logWord("fileMetaDataMatch") + ": match true")) << r.err;
  auto same = props("u");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->str("etag"), etag);
  EXPECT_EQ(same->str("lastModified"), first->str("lastModified"));
  EXPECT_EQ(stampedEtag(path), "") << "stamped although nothing was sent";

  // Same ETag, new mode, with -tagforge: only the metadata is rewritten, then stamped.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  r = run("upload", "u", path, {"-tagforge", "-setetag", "-E", bare(etag), "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "update only metadata for object: u")) << r.err;
  EXPECT_FALSE(contains(r.err, "Uploaded file")) << r.err;
  auto updated = props("u");
  ASSERT_TRUE(updated);
  EXPECT_EQ(metaValue(*updated, "zel-mode"), std::to_string(S_IFREG | 0600));
  EXPECT_TRUE(body("u") == data);
  EXPECT_EQ(stampedEtag(path), updated->str("etag"));

  // Another ETag: a full upload.
  r = run("upload", "u", path, {"-E", "not-the-etag", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "match false")) << r.err;
  EXPECT_TRUE(contains(lineWith(r.err, "Uploaded file "), path)) << r.err;
}

TEST_P(Upload, AttributeBufferAtTheMetadataObjectThreshold) {
  // The stand-in's buffer is a fixed prefix and the value; size the value for 1799 and 1800.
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
      EXPECT_EQ(metaValue(*p, "zel-xattr-buf"), buffer);
      EXPECT_FALSE(metaValue(*p, "zel-xattr"));
      EXPECT_FALSE(exists(".zel/" + name));
    } else {
      EXPECT_FALSE(metaValue(*p, "zel-xattr-buf"));
      EXPECT_EQ(metaValue(*p, "zel-xattr"), "yes");
      EXPECT_EQ(body(".zel/" + name), buffer);
      auto mp = props(".zel/" + name);
      ASSERT_TRUE(mp);
      EXPECT_TRUE(mp->get("metadata")->members().empty());
    }
  }
}

TEST_P(Upload, LargeBufferSkipsTheComparisonAndRewritesMetadata) {
  const std::string path = dir_.write("big-attrs", "same data");
  const std::string value(2000, 'w');
  ASSERT_EQ(::setxattr(path.c_str(), "user.k", value.data(), value.size(), 0), 0);
  RunOutput r = run("upload", "big-attrs", path, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto p = props("big-attrs");
  ASSERT_TRUE(p);
  storeClientOk({store().client, "rm", bucket_, ".zel/big-attrs"});

  r = run("upload", "big-attrs", path, {"-tagforge", "-E", bare(p->str("etag")), "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "update only metadata for object: big-attrs")) << r.err;
  EXPECT_FALSE(contains(r.err, "MetaDataMatch")) << r.err;
  EXPECT_EQ(body(".zel/big-attrs"), attrBuffer(path));
}

// The per-attribute form with names that a store cannot carry: those are left out, each named
// by an error line, and the upload carries the rest and succeeds. S3 takes any header token;
// Azure takes C# identifiers only. Metadata application then brings back what was carried.
TEST_P(Upload, PerAttributeFormLeavesOutNamesTheStoreCannotCarry) {
  const std::string path = dir_.write("attrs", "data");
  struct Attr {
    std::string name, value;
    bool s3, azure;          // carried
    std::string shown = {};  // in log lines, when not the name as it is
  };
  const Attr attrs[] = {
      {"user.colour", "red", true, true},   {"user.a-b", "dash", true, true},
      {"user.1abc", "digit", true, false},  {"user.a.b", "dot", true, false},
      {"user.a:b", "1", false, false},      {"user.x=y", "2", false, false},
      {"user.a/b", "3", false, false},      {"user.a b", "4", false, false},
      {"user.\xc3\xa9", "5", false, false}, {"user.c\x01", "6", false, false, "user.c\\x01"},
  };
  for (const Attr& a : attrs) {
    ASSERT_EQ(::lsetxattr(path.c_str(), a.name.c_str(), a.value.data(), a.value.size(), 0), 0)
        << a.name;
  }
  RunOutput r =
      run("upload", "attrs", path, {"-tagforge", "-disable-large-attr", "-v", "-vm", "1"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto p = props("attrs");
  ASSERT_TRUE(p);
  const auto& stored = p->get("metadata")->members();
  size_t carried = 0;
  for (const Attr& a : attrs) {
    SCOPED_TRACE(a.name);
    const bool want = store().az ? a.azure : a.s3;
    carried += want ? 1 : 0;
    const std::string name = a.name.substr(5);
    const std::string logged = "getExtAttrs: attribute \"" + (a.shown.empty() ? a.name : a.shown) +
                               "\" left out: the store cannot carry that name";
    if (want) {
      EXPECT_EQ(metaValue(*p, name), a.value);
      EXPECT_FALSE(contains(r.err, logged)) << r.err;
    } else {
      EXPECT_TRUE(contains(r.err, logged)) << r.err;
    }
  }
  // Beside the carried attributes only the file properties: uid, gid, mode and the two times.
  EXPECT_EQ(stored.size(), carried + 5) << r.describe();

  const std::string back = dir_.file("back");
  r = run("getobjmetats", "attrs", back, {"-I", "5"});
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const Attr& a : attrs) {
    const bool want = store().az ? a.azure : a.s3;
    EXPECT_EQ(lxattr(back, a.name), want ? std::optional<std::string>(a.value) : std::nullopt)
        << a.name;
  }
}

// Failures end with their status and leave nothing behind; the store's refusal is logged
// without the key, even with -http-debug.
TEST_P(Upload, Failures) {
  const std::string path = dir_.write("f", "data");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string bucket;  // empty: the test's
    std::vector<std::string> extra;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"inode mismatch", path, "", {"-O", std::to_string(st.st_ino + 1)}, 236, "does not match"},
      // File-side: the status of ENOENT.
      {"missing file", dir_.file("absent"), "", {}, 2, "Unable to exec stat on filepath"},
      {"missing bucket",
       path,
       bucket_ + "-none",
       {"-http-debug"},
       153,
       "Unable to upload object failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"-o", "failed", "-p", c.path, "-v", "-vm", "2"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = run(args("upload", extra, c.bucket));
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_TRUE(contains(r.out + r.err, c.message)) << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, store().secretKey())) << "the secret key was logged";
    // Azure's routine writes its start as an error line.
    if (store().az) {
      EXPECT_TRUE(contains(r.err, "azUpload enter")) << r.err;
    }
  }
  EXPECT_FALSE(exists("failed"));
  // The matching inode uploads.
  RunOutput r = run("upload", "f", path, {"-O", std::to_string(st.st_ino)});
  EXPECT_EQ(r.status, 0) << r.describe();
}

// A named pipe has no data an object could hold: refused on both stores, never read (which
// could stall the request).
TEST_P(Upload, NamedPipeIsRefusedWithoutStalling) {
  const std::string path = dir_.write("fifo-dir/x", "");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  RunOutput r = run("upload", "fifo", path);
  EXPECT_EQ(r.status, 156) << r.describe();
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(exists("fifo"));
}

// In the request server the runner finds the opened file in the request's slot; the server
// closes it after the answer.
TEST_P(Upload, ServerModeKeepsTheFileForTheAnswer) {
  const std::string path = dir_.write("srv", "server data");
  const std::string log = dir_.file("req.log");
  Server server({.env = opts().env});
  server.send(requestLine("7", objectArgs("upload", "srv", path, {"-v", "-logfile", log})) + "\n");
  EXPECT_EQ(server.readAnswer(60000), "7:0");
  server.closeInput();
  EXPECT_EQ(server.waitExit(), 0);
  const std::string logText = readFile(log);
  EXPECT_TRUE(contains(logText, "File to be closed : " + path + " (fd ")) << logText;
  EXPECT_EQ(body("srv"), "server data");
}

// A file that changes while it is read is never stored or stamped as if it were whole: the
// change comes (through a proxy) before a request of the upload, and the request fails.
TEST_P(Upload, FileChangingWhileReadFails) {
  struct Case {
    const char* name;
    size_t size;
    const char* blockKib;
    const char* method;  // the request before which the file changes
    bool grow;           // append, else truncate
    int status;
  };
  // S3: a single PUT (the change comes after its body was read: caught before stamping) and a
  // multipart upload (the change comes when it starts: the first part read fails); a file-side
  // failure. Azure: the first block (the second is read after it was sent); Azure reports the
  // change as a store failure.
  const std::vector<Case> s3Cases = {
      {"single PUT, file grows", 100000, "5120", "PUT", true, 134},
      {"single PUT, file shrinks", 100000, "5120", "PUT", false, 134},
      {"multipart, file shrinks", 11 * 1024 * 1024, "5120", "POST", false, 134},
      {"multipart, file grows", 11 * 1024 * 1024, "5120", "POST", true, 134},
  };
  const std::vector<Case> azureCases = {
      {"blocks, file grows", 3 * 1024 * 1024, "1024", "PUT", true, 235},
      {"blocks, file shrinks", 3 * 1024 * 1024, "1024", "PUT", false, 235},
  };
  int n = 0;
  for (const Case& c : store().az ? azureCases : s3Cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "changing" + std::to_string(n++);
    const std::string path = dir_.write(name, patternBytes(c.size, 4));
    FaultProxy proxy(store().endpoint());
    ASSERT_TRUE(proxy.error().empty()) << proxy.error();
    FaultRule rule;
    rule.method = c.method;
    rule.fault.beforeForward = [path, grow = c.grow] {
      if (grow) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::write(fd, "more", 4);
          ::close(fd);
        }
      } else {
        (void)!::truncate(path.c_str(), 1000);
      }
    };
    proxy.addRule(rule);
    throughProxy(&proxy);
    RunOutput r = run("upload", name, path, {"-setetag", "-blocksize-kib", c.blockKib, "-vm", "1"});
    throughProxy(nullptr);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_TRUE(contains(r.out + r.err, "changed while read")) << r.describe();
    EXPECT_EQ(stampedEtag(path), "") << "a changed file was stamped";
    if (std::string(c.method) == "POST" || store().az) {
      EXPECT_FALSE(exists(name)) << "the parts or blocks of a changed file were committed";
    }
  }
}

// A path swapped back and forth between a regular file and a symbolic link while it is uploaded
// again and again: an upload that ends with 0 stored one entry whole (the link's text with a
// link's marker and mode, or the file's bytes with a regular file's mode), never the body of one
// with the metadata of the other. No hold in the proxy can place the swap between the program's
// own looks at the path, so a bounded loop does.
TEST_P(Upload, PathSwappedBetweenFileAndLinkIsNeverStoredMixed) {
  const std::string path = dir_.file("swap");
  const std::string fileData = "the regular file's own bytes";
  const std::string linkText = "the link's text, which is no file's";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string spareFile = dir_.file("spare-file"), spareLink = dir_.file("spare-link");
    while (!stop) {
      int fd =
          ::open(spareFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
      if (fd < 0) return;
      const bool written =
          ::write(fd, fileData.data(), fileData.size()) == static_cast<ssize_t>(fileData.size());
      ::close(fd);
      if (!written || ::rename(spareFile.c_str(), path.c_str()) != 0) return;
      if (::symlink(linkText.c_str(), spareLink.c_str()) != 0) return;
      if (::rename(spareLink.c_str(), path.c_str()) != 0) return;
    }
  });

  int stored = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "swap" + std::to_string(i);
    RunOutput r = run("upload", key, path, {"-tagforge"});
    if (r.status != 0) continue;
    ++stored;
    auto p = props(key);
    ASSERT_TRUE(p) << key;
    const std::string data = body(key);
    if (metaValue(*p, "zel-symlink") == "true") {
      EXPECT_EQ(data, linkText) << key << ": a link's marker over other bytes";
      EXPECT_EQ(metaValue(*p, "zel-mode"), std::to_string(S_IFLNK | 0777)) << key;
    } else {
      EXPECT_EQ(data, fileData) << key << ": a file's mode over other bytes";
      EXPECT_EQ(metaValue(*p, "zel-mode"), std::to_string(S_IFREG | 0640)) << key;
    }
  }
  stop = true;
  swapper.join();
  std::printf("%d of 40 uploads of the swapped path stored\n", stored);
}

// Another writer replaces the object between the upload and the request that reads its time:
// the cached file does not hold those bytes, so it is not stamped and the request fails.
TEST_P(Upload, ObjectReplacedBeforeStampingIsNotStamped) {
  const std::string path = dir_.write("raced", "our bytes");
  FaultProxy proxy(store().endpoint());
  ASSERT_TRUE(proxy.error().empty()) << proxy.error();
  FaultRule rule;
  rule.method = "HEAD";
  rule.fault.beforeForward = [client = store().client, bucket = bucket_] {
    storeClient({client, "put", bucket, "raced", "-"}, "their bytes");
  };
  proxy.addRule(rule);
  throughProxy(&proxy);
  RunOutput r = run("upload", "raced", path, {"-setetag", "-vm", "1"});
  throughProxy(nullptr);
  EXPECT_EQ(r.status, 235) << r.describe();
  EXPECT_TRUE(contains(r.err, "was replaced")) << r.describe();
  EXPECT_EQ(stampedEtag(path), "") << "stamped with another writer's ETag";
  EXPECT_EQ(body("raced"), "their bytes");
}

BF_INSTANTIATE_ON_BOTH_STORES(Upload);

}  // namespace
}  // namespace bf::itest
