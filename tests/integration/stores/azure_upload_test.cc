// What only the Azure "upload" does, against Azurite: several blocks in flight at once, a new
// mode under an unchanged ETag without -tagforge, and a 0-length blob under -E; and the Azure
// "delete" rules. The upload behaviour both stores share is in upload_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

class UploadAzure : public AzureStoreTest {
 protected:
  std::string tag() const override { return "azw"; }
};

// With -max-upload-parts 3, three of the four blocks are sent at once: the proxy holds the first
// block until three connections are open (a bounded wait; one block at a time never gets there).
TEST_F(UploadAzure, SeveralBlocksInFlightAreByteIdentical) {
  const std::string data = patternBytes(3 * 1024 * 1024 + 777, 2);
  const std::string path = dir_.write("big", data);
  FaultProxy proxy(store().endpoint());
  ASSERT_TRUE(proxy.error().empty()) << proxy.error();
  std::atomic<int> openWhileHeld{0};
  FaultRule hold;
  hold.method = "PUT";
  hold.fault.beforeForward = [&proxy, &openWhileHeld] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (proxy.connections() < 3 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    openWhileHeld = proxy.connections();
  };
  proxy.addRule(hold);
  throughProxy(&proxy);
  RunOutput r =
      run("upload", "big", path, {"-blocksize-kib", "1024", "-max-upload-parts", "3", "-setetag"});
  throughProxy(nullptr);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(openWhileHeld, 3) << "blocks in flight while the first was held\n" << proxy.describe();
  EXPECT_EQ(proxy.count("PUT"), 5) << "four blocks and the block list\n" << proxy.describe();
  EXPECT_TRUE(body("big") == data) << "stored bytes differ";
  auto p = props("big");
  ASSERT_TRUE(p);
  EXPECT_EQ(stampedEtag(path), p->str("etag"));
}

// A block of an earlier upload of the blob that reaches the service late (it was on the wire
// when that upload died) is staged between this upload's blocks and its block list: it bears a
// name of the earlier upload's own, so the block list, which names only this upload's blocks,
// never commits it.
TEST_F(UploadAzure, ALateBlockOfAnotherUploadIsNeverCommitted) {
  const std::string first = patternBytes(2 * 1024 * 1024, 4);
  const std::string path = dir_.write("late", first);
  FaultProxy proxy(store().endpoint());
  ASSERT_TRUE(proxy.error().empty()) << proxy.error();
  throughProxy(&proxy);
  ASSERT_EQ(run("upload", "late", path, {"-blocksize-kib", "1024"}).status, 0);
  // The earlier upload's first block, by the name it was sent under.
  std::string earlierId;
  for (const SeenRequest& q : proxy.seen()) {
    const size_t at = q.target.find("blockid=");
    if (at == std::string::npos) continue;
    std::string id = q.target.substr(at + 8, q.target.find('&', at) - at - 8);
    for (size_t i; (i = id.find('%')) != std::string::npos;) {
      id.replace(i, 3,
                 std::string(1, static_cast<char>(std::stoi(id.substr(i + 1, 2), nullptr, 16))));
    }
    earlierId = id;
    break;
  }
  ASSERT_FALSE(earlierId.empty()) << proxy.describe();

  const std::string second = patternBytes(2 * 1024 * 1024, 5);
  dir_.write("late", second);
  FaultRule late;
  late.method = "PUT";
  late.targetContains = "comp=blocklist";
  late.fault.beforeForward = [&] {
    storeClientOk({"az", "stage-block", bucket_, "late", earlierId, "-"},
                  std::string(1024 * 1024, 'X'));
  };
  proxy.addRule(late);
  RunOutput r = run("upload", "late", path, {"-blocksize-kib", "1024", "-setetag"});
  throughProxy(nullptr);
  ASSERT_EQ(r.status, 0) << r.describe() << proxy.describe();
  EXPECT_TRUE(body("late") == second) << "the blob holds another upload's block";
  auto p = props("late");
  ASSERT_TRUE(p);
  EXPECT_EQ(stampedEtag(path), p->str("etag"));
}

// The blob's ETag, a new mode, and neither -tagforge nor -acl: the metadata is not this
// request's business, so it succeeds without sending anything.
TEST_F(UploadAzure, NewModeUnderTheSameEtagWithoutTagforgeSendsNothing) {
  const std::string path = dir_.write("u", patternBytes(30000, 3));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  RunOutput r = run("upload", "u", path, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto first = props("u");
  ASSERT_TRUE(first);
  const std::string etag = first->str("etag");

  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  r = run("upload", "u", path, {"-E", etag, "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_FALSE(contains(r.err, "Uploaded file done")) << r.err;
  auto kept = props("u");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->str("etag"), etag);
  EXPECT_EQ(metaValue(*kept, "zel-mode"), std::to_string(S_IFREG | 0600));
}

// A blob of no bytes is never taken for the file's data, even when -E names its ETag and its
// metadata matches the file's: the metadata comparison is skipped and the data goes again.
TEST_F(UploadAzure, ZeroLengthBlobIsUploadedAgain) {
  const std::string path = dir_.write("empty", "");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  RunOutput r = run("upload", "empty", path, {"-tagforge"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto p = props("empty");
  ASSERT_TRUE(p);
  // Now the file has data; its times are put back, so that only its data differs from what the
  // blob's metadata describes.
  struct stat st = lstatOf(path);
  dir_.write("empty", "now with data");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  r = run("upload", "empty", path, {"-tagforge", "-E", p->str("etag"), "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_FALSE(contains(r.err, "azFileMetaDataMatch")) << r.err;
  EXPECT_EQ(body("empty"), "now with data");
}

class AzDelete : public AzureStoreTest {
 protected:
  std::string tag() const override { return "azdel"; }
};

TEST_F(AzDelete, PresentPathKeepsTheBlob) {
  put("kept", "data");
  const std::string path = dir_.write("kept", "data");
  RunOutput r = run("delete", "kept", path, {"-vm", "1"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "should have been deleted locally but file is present")) << r.err;
  EXPECT_TRUE(exists("kept"));
}

TEST_F(AzDelete, GonePathRemovesBlobAndMetadataBlob) {
  struct Case {
    const char* name;
    bool marked;  // the blob says it has a metadata blob ("zel_xattr: yes")
    bool withMetadataBlob;
    std::vector<std::string> extra;
    bool metadataBlobStays;
  };
  const Case cases[] = {
      {"plain", true, true, {}, false},
      {"without-metadata-blob", false, false, {}, false},
      // Segmented mode deletes the blob named by -o itself, not a "0-" name.
      {"segmented", true, true, {"-mode", "segmented"}, false},
      // Without the marker, ".zel/<name>" is a user's own blob, not the metadata blob.
      {"users-own-zel-blob", false, true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, "data",
        c.marked ? std::vector<std::string>{"zel-xattr=yes"} : std::vector<std::string>{});
    if (c.withMetadataBlob) put(std::string(".zel/") + c.name, "buffer");
    RunOutput r = run("delete", c.name, dir_.file(std::string("gone-") + c.name), c.extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_FALSE(exists(c.name));
    EXPECT_EQ(exists(std::string(".zel/") + c.name), c.metadataBlobStays);
  }
}

TEST_F(AzDelete, MissingBlobFails) {
  RunOutput r = run("delete", "never", dir_.file("never"), {"-v", "-vm", "2"});
  EXPECT_EQ(r.status, 136) << r.describe();  // the status of "BlobNotFound"
  EXPECT_TRUE(contains(r.err, "Undable to delete object never")) << r.describe();
}

}  // namespace
}  // namespace bf::itest
