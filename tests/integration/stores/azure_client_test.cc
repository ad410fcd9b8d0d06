// The Azure Blob client against Azurite: every operation, paging, ranged parallel download,
// block upload, metadata, copy, service error codes, refused keys, time-outs and cancellation.
// What reached the store is checked with the independent client (the vendor's JavaScript SDK).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "src/errors/store_errors.h"
#include "src/platform/azure/azure_context.h"
#include "src/platform/http/http_error.h"
#include "src/util/unique_fd.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::azure {
namespace {

using itest::JsonValue;
using itest::patternBytes;
using itest::storeClient;
using itest::storeClientOk;

// The service code and status of an AzureError, or "<not AzureError: text>".
std::string codeOf(const Err& e) {
  const auto* ae = findAs<AzureError>(e);
  if (!ae) return "<not AzureError: " + errText(e) + ">";
  return std::to_string(ae->httpStatus()) + " " + ae->serviceCode();
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

class AzureClientTest : public itest::StoreTest {
 protected:
  void SetUp() override {
    itest::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ctx_ = newContext(stores().azKey);
    ASSERT_TRUE(ctx_);
    container_ = itest::uniqueBucketName("azc");
    ASSERT_EQ(ctx_->createContainer(container_), nullptr);
  }
  void TearDown() override {
    if (!container_.empty()) storeClient({"az", "rb", container_});
  }

  AzureOptions options(const std::string& key) const {
    AzureOptions o;
    o.serviceUrl = stores().azEndpoint;
    o.accountName = stores().azAccount;
    o.accountKey = key;
    o.retry.retryDelay = std::chrono::milliseconds(20);
    return o;
  }
  std::shared_ptr<AzureContext> newContext(const std::string& key) const {
    std::shared_ptr<AzureContext> c;
    Err e = AzureContext::create(options(key), &c);
    EXPECT_EQ(e, nullptr) << errText(e);
    return c;
  }
  void put(const std::string& name, const std::string& data,
           const std::vector<std::string>& meta = {}) {
    std::vector<std::string> args{"az", "put", container_, name, "-"};
    args.insert(args.end(), meta.begin(), meta.end());
    storeClientOk(args, data);
  }
  std::string get(const std::string& name) {
    return storeClientOk({"az", "get", container_, name, "-"});
  }
  JsonValue props(const std::string& name) {
    auto v = JsonValue::parse(storeClientOk({"az", "props", container_, name}));
    EXPECT_TRUE(v.has_value());
    return v ? *v : JsonValue();
  }

  std::shared_ptr<AzureContext> ctx_;
  std::string container_;
};

TEST_F(AzureClientTest, ContainersCreateListDeleteWithPaging) {
  // Names sharing a prefix; the listing pages through them two at a time.
  const std::string base = itest::uniqueBucketName("pg");
  std::set<std::string> made;
  for (int i = 0; i < 5; ++i) {
    std::string name = base + "x" + std::to_string(i);
    ASSERT_EQ(ctx_->createContainer(name), nullptr);
    made.insert(name);
  }
  std::set<std::string> seen;
  std::string marker;
  int pages = 0;
  do {
    ContainerPage page;
    ASSERT_EQ(ctx_->listContainers(base, marker, 2, &page), nullptr);
    EXPECT_LE(page.containers.size(), 2u);
    for (const auto& c : page.containers) EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    marker = page.nextMarker;
    ASSERT_LT(++pages, 10);
  } while (!marker.empty());
  EXPECT_EQ(seen, made);
  EXPECT_GE(pages, 3);

  const std::string one = *made.begin();
  EXPECT_EQ(codeOf(ctx_->createContainer(one)), "409 ContainerAlreadyExists");
  for (const auto& name : made) EXPECT_EQ(ctx_->deleteContainer(name), nullptr) << name;
  EXPECT_EQ(codeOf(ctx_->deleteContainer(one)), "404 ContainerNotFound");
  ContainerPage page;
  ASSERT_EQ(ctx_->listContainers(base, "", 0, &page), nullptr);
  EXPECT_TRUE(page.containers.empty());
}

TEST_F(AzureClientTest, PropertiesOfAStoredBlob) {
  // Names that need percent-encoding exercise the signed path.
  for (const std::string name :
       {"plain.txt", "dir/with space+plus&amp=%.txt", "d\xc3\xa9j\xc3\xa0/\xe2\x82\xac"}) {
    SCOPED_TRACE(name);
    put(name, "0123456789", {"zel_uid=1000", "Zel_Mode=0644"});
    BlobProperties p;
    ASSERT_EQ(ctx_->getBlobProperties(container_, name, &p), nullptr);
    JsonValue want = props(name);
    EXPECT_EQ(p.contentLength, 10);
    EXPECT_EQ(p.etag, want.str("etag"));
    EXPECT_EQ(p.blobType, "BlockBlob");
    EXPECT_NE(p.lastModifiedTime, SysTime{});
    EXPECT_EQ(p.metadata, (Metadata{{"zel_uid", "1000"}, {"zel_mode", "0644"}}));
  }
  BlobProperties p;
  EXPECT_EQ(codeOf(ctx_->getBlobProperties(container_, "missing", &p)), "404 BlobNotFound");
  EXPECT_EQ(codeOf(ctx_->getBlobProperties(container_ + "-none", "x", &p)),
            "404 ContainerNotFound");
}

TEST_F(AzureClientTest, BlockUploadReadBackByIndependentClient) {
  struct Case {
    const char* name;
    std::string data;
    int64_t blockSize;
    int inFlight;
  };
  const Case cases[] = {
      {"several blocks, three in flight", patternBytes(10 * 1024 + 123, 1), 1024, 3},
      {"several blocks, one in flight", patternBytes(5000, 2), 1000, 1},
      {"exactly one block", patternBytes(4096, 3), 4096, 2},
      {"empty body", "", 1024, 1},
      {"blocks large enough for a 100-continue handshake", patternBytes(5 << 20, 4), 2 << 20, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadOptions o;
    o.blockSize = c.blockSize;
    o.maxInFlight = c.inFlight;
    o.metadata = {{"zel_symlink", "true"}, {"zel_uid", "0"}, {"user_a1", "x"}, {"user_a_b", ""}};
    std::string name = std::string("up/") + c.name;
    ASSERT_EQ(ctx_->uploadStream(container_, name, AzureContext::stringReader(c.data), o), nullptr);
    EXPECT_EQ(get(name), c.data);
    JsonValue p = props(name);
    EXPECT_EQ(p.str("contentLength"), std::to_string(c.data.size()));
    const JsonValue* md = p.get("metadata");
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->str("zel_symlink"), "true");
    EXPECT_EQ(md->str("user_a1"), "x");
  }
}

TEST_F(AzureClientTest, UploadFromFileReplacesBlob) {
  itest::TempDir dir;
  std::string data = patternBytes(300000, 4);
  std::string path = dir.write("src.bin", data);
  put("f", "old content");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  UploadOptions o;
  o.blockSize = 64 * 1024;
  o.maxInFlight = 2;
  ASSERT_EQ(ctx_->uploadStream(container_, "f", AzureContext::fileReader(fd.get()), o), nullptr);
  EXPECT_EQ(get("f"), data);
  JsonValue p = props("f");
  const JsonValue* md = p.get("metadata");
  EXPECT_TRUE(md == nullptr || md->members().empty());

  // A reader failure stops the upload and is returned as it is.
  UploadReader broken = [n = 0](char* buf, size_t cap, size_t* got) mutable -> Err {
    if (n++ > 0) return newError("disk on fire");
    std::memset(buf, 'a', cap);
    *got = cap;
    return nullptr;
  };
  o.blockSize = 1000;
  EXPECT_EQ(errText(ctx_->uploadStream(container_, "f", broken, o)), "disk on fire");
  EXPECT_EQ(get("f"), data);  // the committed blob is untouched
}

TEST_F(AzureClientTest, RangedParallelDownload) {
  const std::string data = patternBytes(100003, 5);
  put("big", data);
  put("empty", "");
  itest::TempDir dir;
  const std::string filler(120000, 'x');

  struct Case {
    const char* name;
    const char* blob;
    int64_t offset, count, blockSize;
    int parallelism;
    int64_t wantWritten;
  };
  const Case cases[] = {
      {"whole blob", "big", 0, 0, 7000, 4, 100003},
      {"whole blob, one block at a time", "big", 0, 0, 30000, 1, 100003},
      {"from offset 100 to the end", "big", 100, 0, 4096, 3, 100003 - 100},
      {"inner range", "big", 5000, 20000, 3000, 8, 20000},
      {"offset at the end: nothing", "big", 100003, 0, 4096, 2, 0},
      {"offset beyond the end: nothing", "big", 200000, 0, 4096, 2, 0},
      {"empty blob", "empty", 0, 0, 4096, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write(std::string("out-") + c.name, filler);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    int64_t written = -1;
    DownloadOptions o{c.blockSize, c.parallelism};
    Err e = ctx_->downloadToFile(container_, c.blob, fd.get(), c.offset, c.count, o, &written);
    ASSERT_EQ(e, nullptr) << errText(e);
    EXPECT_EQ(written, c.wantWritten);
    // Byte N of the blob at file offset N; every other byte as it was; no truncation.
    std::string want = filler;
    if (c.wantWritten > 0) {
      want.replace(static_cast<size_t>(c.offset), static_cast<size_t>(c.wantWritten),
                   data.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.wantWritten)));
    }
    std::string got = readAll(fd.get());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "file content differs";
  }

  // A range the service refuses, and a missing blob.
  std::string path = dir.write("refused", "");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(codeOf(ctx_->downloadToFile(container_, "big", fd.get(), 200000, 10, {4096, 2})),
            "416 InvalidRange");
  EXPECT_EQ(codeOf(ctx_->downloadToFile(container_, "nope", fd.get(), 0, 0, {4096, 2})),
            "404 BlobNotFound");
  EXPECT_EQ(codeOf(ctx_->downloadToFile(container_, "nope", fd.get(), 0, 10, {4096, 2})),
            "404 BlobNotFound");
}

TEST_F(AzureClientTest, MetadataRoundTrip) {
  put("m", "data", {"old_key=1"});
  // Azure hands names back in lower case; the "_" form is kept.
  ASSERT_EQ(ctx_->setBlobMetadata(container_, "m",
                                  {{"zel_uid", "1000"}, {"Zel_Gid", "100"}, {"zel_xattr", "a  b"}}),
            nullptr);
  BlobProperties p;
  ASSERT_EQ(ctx_->getBlobProperties(container_, "m", &p), nullptr);
  EXPECT_EQ(p.metadata, (Metadata{{"zel_uid", "1000"}, {"zel_gid", "100"}, {"zel_xattr", "a  b"}}));
  EXPECT_EQ(get("m"), "data");

  // Metadata that cannot travel as a header is refused before anything is sent.
  EXPECT_EQ(codeOf(ctx_->setBlobMetadata(container_, "m", {{"k", "line\r\nx-ms-meta-evil: 1"}})),
            "0 InvalidMetadata");
  // Names the service refuses come back with its code.
  EXPECT_EQ(codeOf(ctx_->setBlobMetadata(container_, "m", {{"1bad", "v"}})).substr(4),
            "InvalidMetadata");
  EXPECT_EQ(codeOf(ctx_->setBlobMetadata(container_, "missing", {{"k", "v"}})), "404 BlobNotFound");
}

TEST_F(AzureClientTest, StartCopyAndDelete) {
  put("src", "copy me", {"zel_uid=7"});
  CopyStart s;
  ASSERT_EQ(
      ctx_->startCopyFromUrl(container_, "dst", ctx_->blobUrl(container_, "src"), {}, "", {}, &s),
      nullptr);
  EXPECT_FALSE(s.copyId.empty());
  // Await as the operations do: ask again until the service reports success.
  for (int i = 0; s.copyStatus != "success" && i < 100; ++i) {
    BlobProperties p;
    ASSERT_EQ(ctx_->getBlobProperties(container_, "dst", &p), nullptr);
    s.copyStatus = p.copyStatus;
  }
  EXPECT_EQ(s.copyStatus, "success");
  EXPECT_EQ(get("dst"), "copy me");
  EXPECT_EQ(props("dst").get("metadata")->str("zel_uid"), "7");  // kept from the source

  // With metadata, the copy carries exactly that metadata.
  ASSERT_EQ(ctx_->startCopyFromUrl(container_, "dst2", ctx_->blobUrl(container_, "src"),
                                   {{"zel_mode", "0600"}}, "", {}, &s),
            nullptr);
  BlobProperties p;
  ASSERT_EQ(ctx_->getBlobProperties(container_, "dst2", &p), nullptr);
  EXPECT_EQ(p.metadata, (Metadata{{"zel_mode", "0600"}}));
  EXPECT_EQ(p.copyStatus, "success");

  // A copy of a blob whose name needs encoding.
  put("a b/c+d", "odd name");
  ASSERT_EQ(ctx_->startCopyFromUrl(container_, "e f", ctx_->blobUrl(container_, "a b/c+d"), {}, "",
                                   {}, &s),
            nullptr);
  EXPECT_EQ(get("e f"), "odd name");

  EXPECT_EQ(codeOf(ctx_->startCopyFromUrl(container_, "x", ctx_->blobUrl(container_, "nothing"), {},
                                          "", {}, &s))
                .substr(0, 3),
            "404");

  ASSERT_EQ(ctx_->deleteBlob(container_, "src"), nullptr);
  EXPECT_EQ(storeClient({"az", "props", container_, "src"}).status, 3);
  EXPECT_EQ(codeOf(ctx_->deleteBlob(container_, "src")), "404 BlobNotFound");
}

// The ETag conditions that pin a step to the version looked at: with the current ETag the step
// is done, with an earlier one the service refuses it (412) and the blob stays as it is.
TEST_F(AzureClientTest, EtagConditionsOfCopyMetadataAndDelete) {
  put("v", "first");
  BlobProperties first;
  ASSERT_EQ(ctx_->getBlobProperties(container_, "v", &first), nullptr);
  put("v", "second");
  BlobProperties now;
  ASSERT_EQ(ctx_->getBlobProperties(container_, "v", &now), nullptr);
  ASSERT_NE(first.etag, now.etag);
  const std::string source = ctx_->blobUrl(container_, "v");

  CopyStart s;
  EXPECT_EQ(
      codeOf(ctx_->startCopyFromUrl(container_, "c", source, {}, first.etag, {}, &s)).substr(0, 3),
      "412");
  EXPECT_EQ(storeClient({"az", "props", container_, "c"}).status, 3);
  ASSERT_EQ(ctx_->startCopyFromUrl(container_, "c", source, {}, now.etag, {}, &s), nullptr);
  EXPECT_EQ(get("c"), "second");

  EXPECT_EQ(codeOf(ctx_->setBlobMetadata(container_, "v", {{"k", "1"}}, first.etag)).substr(0, 3),
            "412");
  std::string etag;
  ASSERT_EQ(ctx_->setBlobMetadata(container_, "v", {{"k", "2"}}, now.etag, &etag), nullptr);
  BlobProperties after;
  ASSERT_EQ(ctx_->getBlobProperties(container_, "v", &after), nullptr);
  EXPECT_EQ(after.metadata, (Metadata{{"k", "2"}}));
  EXPECT_EQ(etag, after.etag) << "the answer's ETag is the blob's new one";

  EXPECT_EQ(codeOf(ctx_->deleteBlob(container_, "v", now.etag)).substr(0, 3), "412");
  EXPECT_EQ(get("v"), "second");
  EXPECT_EQ(ctx_->deleteBlob(container_, "v", after.etag), nullptr);
  EXPECT_EQ(storeClient({"az", "props", container_, "v"}).status, 3);
}

// The time condition that pins a copy to the source version looked at, beside its ETag: the
// source's own Last-Modified (whole seconds, as the properties give it) lets the copy through, a
// time before it makes the service refuse (412) though the ETag matches.
TEST_F(AzureClientTest, UnmodifiedSinceConditionOfCopy) {
  put("t", "the version looked at");
  BlobProperties seen;
  ASSERT_EQ(ctx_->getBlobProperties(container_, "t", &seen), nullptr);
  ASSERT_FALSE(seen.lastModified.empty());
  const SysTime before = seen.lastModifiedTime - std::chrono::seconds(1);
  const std::string source = ctx_->blobUrl(container_, "t");

  CopyStart s;
  EXPECT_EQ(codeOf(ctx_->startCopyFromUrl(container_, "c", source, {}, seen.etag, before, &s))
                .substr(0, 3),
            "412");
  EXPECT_EQ(storeClient({"az", "props", container_, "c"}).status, 3);
  ASSERT_EQ(
      ctx_->startCopyFromUrl(container_, "c", source, {}, seen.etag, seen.lastModifiedTime, &s),
      nullptr);
  EXPECT_EQ(get("c"), "the version looked at");
}

TEST_F(AzureClientTest, HierarchicalListingBySegments) {
  const std::vector<std::string> names = {"a", "b", "d/x", "d/y", "d/z/1", "e/q", "f", "g"};
  for (const auto& n : names) put(n, n + "!");

  struct Case {
    const char* name;
    ListBlobsOptions o;
    std::set<std::string> blobs, prefixes;
  };
  const Case cases[] = {
      {"top level by twos", {"", "/", 2, ""}, {"a", "b", "f", "g"}, {"d/", "e/"}},
      {"under d/", {"d/", "/", 1, ""}, {"d/x", "d/y"}, {"d/z/"}},
      {"flat under d/", {"d/", "", 2, ""}, {"d/x", "d/y", "d/z/1"}, {}},
      {"no match", {"zz", "/", 0, ""}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> blobs, prefixes;
    ListBlobsOptions o = c.o;
    int segments = 0;
    do {
      BlobPage page;
      ASSERT_EQ(ctx_->listBlobs(container_, o, &page), nullptr);
      if (o.maxResults > 0) {
        EXPECT_LE(page.blobs.size() + page.prefixes.size(), static_cast<size_t>(o.maxResults));
      }
      for (const auto& b : page.blobs) {
        EXPECT_TRUE(blobs.insert(b.name).second) << b.name;
        EXPECT_EQ(b.contentLength, static_cast<int64_t>(b.name.size() + 1));
        EXPECT_FALSE(b.etag.empty());
        EXPECT_NE(b.lastModifiedTime, SysTime{});
      }
      for (const auto& p : page.prefixes) EXPECT_TRUE(prefixes.insert(p).second) << p;
      o.marker = page.nextMarker;
      ASSERT_LT(++segments, 20);
    } while (!o.marker.empty());
    EXPECT_EQ(blobs, c.blobs);
    EXPECT_EQ(prefixes, c.prefixes);
    if (c.o.maxResults > 0 && c.blobs.size() + c.prefixes.size() > size_t(c.o.maxResults)) {
      EXPECT_GT(segments, 1);
    }
  }
  BlobPage page;
  EXPECT_EQ(codeOf(ctx_->listBlobs(container_ + "-none", {}, &page)), "404 ContainerNotFound");
}

TEST_F(AzureClientTest, KeysAndAddresses) {
  // A valid Base64 key that is not the account's: the service refuses the signature.
  std::shared_ptr<AzureContext> wrong = newContext("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_TRUE(wrong);
  BlobProperties p;
  EXPECT_EQ(codeOf(wrong->getBlobProperties(container_, "x", &p)).substr(0, 3), "403");
  ContainerPage cp;
  EXPECT_EQ(codeOf(wrong->listContainers("", "", 0, &cp)).substr(0, 3), "403");

  // Invalid keys and addresses are refused when the context is made.
  for (const char* key : {"not base64!", ""}) {
    std::shared_ptr<AzureContext> c;
    EXPECT_NE(AzureContext::create(options(key), &c), nullptr) << key;
    EXPECT_FALSE(c);
  }
  AzureOptions bad = options(stores().azKey);
  bad.serviceUrl = "127.0.0.1:10000";
  std::shared_ptr<AzureContext> c;
  EXPECT_NE(AzureContext::create(bad, &c), nullptr);
}

TEST_F(AzureClientTest, DebugOutputHidesSecrets) {
  std::string captured;
  std::mutex mu;
  AzureOptions o = options(stores().azKey);
  o.httpDebug = true;
  o.debugOut = [&](const std::string& t) {
    std::lock_guard<std::mutex> g(mu);
    captured += t;
  };
  std::shared_ptr<AzureContext> c;
  ASSERT_EQ(AzureContext::create(o, &c), nullptr);
  put("d", "x");
  BlobProperties p;
  ASSERT_EQ(c->getBlobProperties(container_, "d", &p), nullptr);
  ASSERT_NE(c->setBlobMetadata(container_, "missing", {{"k", "v"}}), nullptr);
  EXPECT_NE(captured.find("x-ms-version"), std::string::npos) << captured;
  EXPECT_EQ(captured.find(stores().azKey), std::string::npos);
  EXPECT_EQ(captured.find("SharedKey"), std::string::npos) << captured;
}

// A loopback listener that never accepts: connections complete in the kernel's backlog and no
// answer ever comes, so a request stays in flight until it is cancelled or times out.
class SilentServer {
 public:
  SilentServer() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 16)) {
      ADD_FAILURE() << "cannot listen";
    }
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/acct"; }
  // Connections that arrived so far. They are accepted and kept open (never answered), so the
  // requests on them stay in flight.
  int connections() {
    ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    while (true) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      accepted_.emplace_back(c);
    }
    return static_cast<int>(accepted_.size());
  }

 private:
  UniqueFd fd_;
  std::vector<UniqueFd> accepted_;
  int port_ = 0;
};

AzureOptions silentOptions(const SilentServer& s) {
  AzureOptions o;
  o.serviceUrl = s.url();
  o.accountName = "acct";
  o.accountKey = "AAAA";
  o.transport.responseHeaderTimeoutSec = 600;  // only cancellation or the try time-out end a call
  o.retry.retryDelay = std::chrono::milliseconds(10);
  return o;
}

TEST(AzureClientCancel, CancelStopsCallsInFlightAndLater) {
  SilentServer server;
  AzureOptions o = silentOptions(server);
  o.retry.maxRetries = 0;
  std::shared_ptr<AzureContext> c;
  ASSERT_EQ(AzureContext::create(o, &c), nullptr);

  auto props = std::async(std::launch::async, [&] {
    BlobProperties p;
    return c->getBlobProperties("c", "b", &p);
  });
  auto upload = std::async(std::launch::async, [&] {
    UploadOptions opts;
    opts.blockSize = 1000;
    opts.maxInFlight = 3;
    return c->uploadStream("c", "b", AzureContext::stringReader(std::string(5000, 'u')), opts);
  });
  auto download = std::async(std::launch::async, [&] {
    UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return c->downloadToFile("c", "b", fd.get(), 0, 10000, {1000, 4});
  });
  // Let the requests reach the server (one for the properties, three blocks of the upload, four
  // of the download), then cancel. The wait is bounded: with fewer requests the test fails
  // instead of hanging (the calls end at the cancel either way).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.connections() < 8 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.connections(), 8) << "requests in flight before the cancel";
  c->cancel();
  EXPECT_TRUE(isCancelled(props.get())) << "get properties";
  EXPECT_TRUE(isCancelled(upload.get())) << "upload";
  EXPECT_TRUE(isCancelled(download.get())) << "download";
  EXPECT_TRUE(c->cancelled());

  // Later calls fail at once, without a request.
  ContainerPage page;
  EXPECT_TRUE(isCancelled(c->listContainers("", "", 0, &page)));
  EXPECT_EQ(server.connections(), 8);
}

// Letting go of the caller's reference is no cancel: a call in flight holds the context, goes on
// until it ends in its own way (here the try time-out of its only try), and the context goes
// when the call has ended.
TEST(AzureClientCancel, DroppedReferenceLeavesTheCallRunning) {
  SilentServer server;
  AzureOptions o = silentOptions(server);
  o.retry.maxRetries = 0;
  o.retry.tryTimeout = std::chrono::seconds(2);
  std::shared_ptr<AzureContext> c;
  ASSERT_EQ(AzureContext::create(o, &c), nullptr);
  std::weak_ptr<AzureContext> weak = c;
  auto call = std::async(std::launch::async, [held = c] {
    BlobProperties p;
    return held->getBlobProperties("c", "b", &p);
  });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.connections() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.connections(), 1) << "the call's request before the drop";
  c.reset();
  EXPECT_FALSE(weak.expired()) << "the call in flight holds the context";
  Err e = call.get();
  EXPECT_FALSE(isCancelled(e)) << errText(e);
  const auto* te = findAs<HttpTransportError>(e);
  ASSERT_NE(te, nullptr) << errText(e);
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kTimeout);
  EXPECT_TRUE(weak.expired()) << "the context outlived the call that held it";
}

TEST(AzureClientRetry, TryTimeoutEndsEachTryAndRetries) {
  SilentServer server;
  AzureOptions o = silentOptions(server);
  o.retry.tryTimeout = std::chrono::milliseconds(300);
  o.retry.maxRetries = 2;
  std::shared_ptr<AzureContext> c;
  ASSERT_EQ(AzureContext::create(o, &c), nullptr);
  BlobProperties p;
  Err e = c->getBlobProperties("c", "b", &p);
  const auto* te = findAs<HttpTransportError>(e);
  ASSERT_NE(te, nullptr) << errText(e);
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kTimeout);
  EXPECT_EQ(server.connections(), 3);  // the first try and two retries
}

TEST(AzureClientRetry, ConnectionRefusedIsRetriedThenReported) {
  // A port bound but not listening: every try is refused, and no other process can take the
  // port while the socket holds it.
  UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  AzureOptions o;
  o.serviceUrl = "http://127.0.0.1:" + std::to_string(port) + "/acct";
  o.accountName = "acct";
  o.accountKey = "AAAA";
  o.retry.maxRetries = 1;
  o.retry.retryDelay = std::chrono::milliseconds(10);
  std::shared_ptr<AzureContext> c;
  ASSERT_EQ(AzureContext::create(o, &c), nullptr);
  Err e = c->deleteBlob("c", "b");
  const auto* te = findAs<HttpTransportError>(e);
  ASSERT_NE(te, nullptr) << errText(e);
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kConnect);
}

}  // namespace
}  // namespace bf::azure
