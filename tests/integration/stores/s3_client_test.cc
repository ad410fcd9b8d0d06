// The S3 client's operations against the local RADOS Gateway; what reached the store is checked
// with the independent client.
#include <map>

#include "src/platform/version_pin.h"
#include "tests/integration/stores/s3_test_support.h"

namespace bf::itest {
namespace {

// Adds nothing to the base fixture, so these tests get a suite name of their own. Checks through
// storeClient and storeClientOk matter beside those through client_: a mistake that client_ makes
// the same way when writing and when reading would cancel out in its own round trip.
class S3ClientTest : public S3BucketTest {};

TEST_F(S3ClientTest, BucketOperations) {
  EXPECT_EQ(client_->headBucket({bucket_}), nullptr);
  // The name must belong to no existing bucket, as the first request for it has to fail with a
  // 404.
  std::string other = uniqueBucketName("s3c-b");
  Err missing = client_->headBucket({other});
  ASSERT_NE(s3ErrorOf(missing), nullptr);
  EXPECT_EQ(s3ErrorOf(missing)->httpStatus(), 404);
  // A response to HEAD has no body, so there is no error document to take a code from and the name
  // follows from the status. The repeated DELETE below has a body to read and gets the more exact
  // "NoSuchBucket".
  EXPECT_EQ(s3ErrorOf(missing)->code(), "NotFound");

  ASSERT_EQ(client_->createBucket({other, ""}), nullptr);
  EXPECT_EQ(client_->headBucket({other}), nullptr);
  EXPECT_EQ(storeClient({"s3", "ls", other}).status, 0) << "the bucket exists for others too";
  ASSERT_EQ(client_->deleteBucket({other}), nullptr);
  EXPECT_NE(client_->headBucket({other}), nullptr);
  // Deleting the same name twice shows that the first delete took effect, and that the second is
  // reported as an error instead of passing as already done.
  Err again = client_->deleteBucket({other});
  ASSERT_NE(s3ErrorOf(again), nullptr);
  EXPECT_EQ(s3ErrorOf(again)->code(), "NoSuchBucket");
  EXPECT_FALSE(s3ErrorOf(again)->requestId().empty());

  // A bucket that still holds objects cannot go.
  put("k", "v");
  // One object is enough for the refusal.
  Err full = client_->deleteBucket({bucket_});
  ASSERT_NE(s3ErrorOf(full), nullptr);
  EXPECT_EQ(s3ErrorOf(full)->code(), "BucketNotEmpty");
  EXPECT_EQ(s3ErrorOf(full)->httpStatus(), 409);
}

TEST_F(S3ClientTest, ObjectRoundTripWithMetadataAndUnusualKeys) {
  // Keys that a path normaliser would change, and bytes that need encoding.
  const std::vector<std::string> keys = {"plain", "dir//double/./dot/../up", "sp ace+plus&=?#",
                                         "ünï/çødé", "/leading"};
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    // Length and seed both depend on i (1000 bytes for the first key, 1004 for the last), so data
    // stored under the wrong key would not compare equal.
    std::string body = patternBytes(1000 + i, static_cast<uint32_t>(i));
    std::string etag = put(key, body, {{"zel-uid", "1000"}, {"zel-mode", "0100644"}});
    EXPECT_FALSE(etag.empty());
    // Read by the other client under the literal key: if client_ encoded a key wrongly but
    // consistently, only this line and the listing below would notice.
    EXPECT_EQ(storeClientOk({"s3", "get", bucket_, key, "-"}), body) << key;

    ObjectInfo info;
    Err e = client_->headObject({bucket_, key}, &info);
    ASSERT_EQ(e, nullptr) << key << ": " << errText(e);
    EXPECT_EQ(info.contentLength, static_cast<int64_t>(body.size()));
    EXPECT_EQ(info.etag, etag);
    EXPECT_TRUE(info.lastModified.has_value());
    // Names come back in canonical header form.
    EXPECT_EQ(info.metadata, (Metadata{{"Zel-Mode", "0100644"}, {"Zel-Uid", "1000"}})) << key;

    std::string got;
    ObjectInfo ginfo;
    // The sink may get the data in several pieces, so it appends. The two fields after the key are
    // the range and the modified-since time, both unset here, which asks for the whole object.
    e = client_->getObject(
        {bucket_, key, "", std::nullopt},
        [&](const char* d, size_t n) -> Err {
          got.append(d, n);
          return nullptr;
        },
        &ginfo);
    ASSERT_EQ(e, nullptr) << errText(e);
    EXPECT_EQ(got, body);
    EXPECT_EQ(ginfo.metadata.at("Zel-Uid"), "1000");
  }
  // Output that does not parse becomes a default JsonValue instead of ending the test here; the
  // comparison with the wanted keys then has to catch it.
  JsonValue ls = JsonValue::parse(storeClientOk({"s3", "ls", bucket_})).value_or(JsonValue());
  std::vector<std::string> listed;
  for (const auto& item : ls.items()) listed.push_back(item.str("key"));
  std::vector<std::string> want = keys;
  // The store lists keys in byte order, which is also how std::string compares: "/leading" comes
  // first and the key starting with "ü" last. Comparing the whole list also shows that no extra
  // key was made.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want) << "keys are stored exactly as given";

  for (const auto& key : keys) EXPECT_EQ(client_->deleteObject({bucket_, key, ""}), nullptr);
  ObjectInfo info;
  Err gone = client_->headObject({bucket_, keys[0]}, &info);
  ASSERT_NE(s3ErrorOf(gone), nullptr);
  EXPECT_EQ(s3ErrorOf(gone)->httpStatus(), 404);
  EXPECT_EQ(s3ErrorOf(gone)->code(), "NotFound");
}

TEST_F(S3ClientTest, ObjectWrittenByAnotherClientReadsBack) {
  std::string body = patternBytes(5000, 7);
  // The "-" takes the body from standard input, passed as the last argument. The metadata names
  // are given in two different cases on purpose: "zel-gid" must read back as "Zel-Gid", while the
  // value "Blue" stays as it is.
  storeClientOk({"s3", "put", bucket_, "from/node", "-", "Color=Blue", "zel-gid=5"}, body);
  ObjectInfo info;
  ASSERT_EQ(client_->headObject({bucket_, "from/node"}, &info), nullptr);
  EXPECT_EQ(info.metadata, (Metadata{{"Color", "Blue"}, {"Zel-Gid", "5"}}));
  std::string got;
  ASSERT_EQ(client_->getObject(
                {bucket_, "from/node", "", std::nullopt},
                [&](const char* d, size_t n) -> Err {
                  got.append(d, n);
                  return nullptr;
                },
                &info),
            nullptr);
  EXPECT_EQ(got, body);
  Err missing = client_->getObject(
      {bucket_, "nope", "", std::nullopt}, [&](const char*, size_t) -> Err { return nullptr; },
      &info);
  ASSERT_NE(s3ErrorOf(missing), nullptr);
  // A failed GET brings an error document, hence "NoSuchKey" where headObject reports "NotFound"
  // for the same condition.
  EXPECT_EQ(s3ErrorOf(missing)->code(), "NoSuchKey");
  EXPECT_EQ(s3ErrorOf(missing)->httpStatus(), 404);
}

TEST_F(S3ClientTest, RangedAndConditionalGets) {
  std::string body = patternBytes(1000, 3);
  put("obj", body);
  // Empties the output before each request, because got is shared by several of the calls below
  // and the sink only appends.
  auto get = [&](GetObjectInput in, std::string* out, ObjectInfo* info) {
    out->clear();
    return client_->getObject(
        in,
        [&](const char* d, size_t n) -> Err {
          out->append(d, n);
          return nullptr;
        },
        info);
  };
  // Both ends of a range are inclusive, so 0-9 is ten bytes. An open end runs to the last byte,
  // 999, and an end beyond the object is cut to it: 500-5000 yields 500 bytes, and Content-Range
  // reports 500-999.
  struct Case {
    const char* range;
    size_t first, len;
    const char* contentRange;
  } cases[] = {{"bytes=0-9", 0, 10, "bytes 0-9/1000"},
               {"bytes=990-", 990, 10, "bytes 990-999/1000"},
               {"bytes=500-5000", 500, 500, "bytes 500-999/1000"}};
  for (const auto& c : cases) {
    std::string got;
    ObjectInfo info;
    ASSERT_EQ(get({bucket_, "obj", c.range, std::nullopt}, &got, &info), nullptr) << c.range;
    EXPECT_EQ(got, body.substr(c.first, c.len)) << c.range;
    EXPECT_EQ(info.contentRange, c.contentRange);
  }

  std::string got;
  ObjectInfo info;
  // The last byte of the object is at offset 999, so a range starting at 1000 has nothing to
  // return.
  Err bad = get({bucket_, "obj", "bytes=1000-", std::nullopt}, &got, &info);
  ASSERT_NE(s3ErrorOf(bad), nullptr);
  EXPECT_EQ(s3ErrorOf(bad)->code(), "InvalidRange");
  EXPECT_EQ(s3ErrorOf(bad)->httpStatus(), 416);
  EXPECT_TRUE(got.empty()) << "an error body never reaches the sink";

  // The times below are built from the store's own timestamp, not the local clock, so a difference
  // between the clocks cannot shift them. The hour either way is far more than the one-second
  // resolution of HTTP dates.
  ObjectInfo head;
  ASSERT_EQ(client_->headObject({bucket_, "obj"}, &head), nullptr);
  ASSERT_TRUE(head.lastModified);
  Err notModified =
      get({bucket_, "obj", "", *head.lastModified + std::chrono::hours(1)}, &got, &info);
  ASSERT_NE(s3ErrorOf(notModified), nullptr);
  EXPECT_EQ(s3ErrorOf(notModified)->httpStatus(), 304);
  // A 304 has no body either, so this code too comes from the status.
  EXPECT_EQ(s3ErrorOf(notModified)->code(), "NotModified");
  ASSERT_EQ(get({bucket_, "obj", "", *head.lastModified - std::chrono::hours(1)}, &got, &info),
            nullptr);
  EXPECT_EQ(got, body);
  // A GET pinned to another version carries its ETag as If-Match, which the store refuses.
  ObjectVersion other;
  other.etag = "\"0000\"";
  // The input holds only a pointer to the pin, so the pin has to outlive the request.
  VersionPin pin(other);
  GetObjectInput pinned{bucket_, "obj", "", std::nullopt, &pin};
  Err otherVersion = get(pinned, &got, &info);
  ASSERT_NE(s3ErrorOf(otherVersion), nullptr);
  EXPECT_EQ(s3ErrorOf(otherVersion)->httpStatus(), 412);
}

TEST_F(S3ClientTest, ListingsPageThroughEverything) {
  // Already in byte order, so the collected keys can be compared without sorting.
  std::vector<std::string> keys = {"a/1", "a/2", "a/3", "a/sub/x", "a/sub/y", "b/1", "c"};
  for (const auto& k : keys) put(k, "x");

  // Version 1, marker paging, no delimiter.
  std::vector<std::string> seen;
  std::string marker;
  int pages = 0;
  for (;;) {
    ListObjectsOutput out;
    // Seven keys at three a page make pages of 3, 3 and 1.
    Err e = client_->listObjects({bucket_, "", "", marker, 3}, &out);
    ASSERT_EQ(e, nullptr) << errText(e);
    ++pages;
    for (const auto& o : out.contents) {
      seen.push_back(o.key);
      EXPECT_EQ(o.size, 1);
      EXPECT_TRUE(o.lastModified);
    }
    if (!out.isTruncated) break;
    // An empty marker would ask for the first page again. The page limit below stops the loop if a
    // marker is present but does not advance.
    ASSERT_FALSE(out.nextMarker.empty());
    marker = out.nextMarker;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, keys);

  // Version 2, continuation tokens, prefix and delimiter, owners.
  std::vector<std::string> v2keys, prefixes;
  std::string token;
  pages = 0;
  for (;;) {
    ListObjectsV2Input in;
    in.bucket = bucket_;
    in.prefix = "a/";
    // Under "a/" the delimiter leaves a/1, a/2 and a/3 as keys and folds a/sub/x and a/sub/y into
    // the single prefix "a/sub/".
    in.delimiter = "/";
    in.maxKeys = 2;
    in.fetchOwner = true;
    in.continuationToken = token;
    ListObjectsOutput out;
    Err e = client_->listObjectsV2(in, &out);
    ASSERT_EQ(e, nullptr) << errText(e);
    ++pages;
    for (const auto& o : out.contents) {
      v2keys.push_back(o.key);
      ASSERT_TRUE(o.owner) << "fetch-owner asks for owners";
      EXPECT_FALSE(o.owner->id.empty());
    }
    for (const auto& p : out.commonPrefixes) prefixes.push_back(p);
    if (!out.isTruncated) break;
    ASSERT_FALSE(out.nextContinuationToken.empty());
    token = out.nextContinuationToken;
    ASSERT_LT(pages, 10);
  }
  // Three keys and one prefix are four entries, which at two a page need at least two pages. The
  // exact number is left open.
  EXPECT_GE(pages, 2);
  EXPECT_EQ(v2keys, (std::vector<std::string>{"a/1", "a/2", "a/3"}));
  // The prefix stands for two keys but must be reported once over all the pages together.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a/sub/"}));

  // Version 1 with a delimiter: prefixes and keys across pages.
  ListObjectsOutput top;
  // The limit of 0 does not mean an empty page: all three entries arrive in this one response.
  ASSERT_EQ(client_->listObjects({bucket_, "", "/", "", 0}, &top), nullptr);
  EXPECT_EQ(top.commonPrefixes, (std::vector<std::string>{"a/", "b/"}));
  ASSERT_EQ(top.contents.size(), 1u);
  EXPECT_EQ(top.contents[0].key, "c");

  ListObjectsOutput none;
  Err noBucket =
      client_->listObjectsV2({uniqueBucketName("s3c-none"), "", "", "", "", 0, false}, &none);
  ASSERT_NE(s3ErrorOf(noBucket), nullptr);
  EXPECT_EQ(s3ErrorOf(noBucket)->code(), "NoSuchBucket");
}

TEST_F(S3ClientTest, CopyObjectKeepsOrReplacesMetadata) {
  std::string body = patternBytes(3000, 11);
  // The space and the plus sign make the source name depend on escaping, since a copy names its
  // source in a header, where it has to be URL-encoded.
  put("src key+", body, {{"zel-uid", "1"}, {"keep", "yes"}});
  CopyObjectOutput out;
  ASSERT_EQ(client_->copyObject({bucket_, "copy1", bucket_, "src key+", "COPY", {}, "", ""}, &out),
            nullptr);
  EXPECT_FALSE(out.etag.empty());
  // With "REPLACE" the new object has only the metadata given here, so "keep" must be gone; with
  // "COPY" above, the source's metadata is kept although the map passed is empty.
  ASSERT_EQ(
      client_->copyObject(
          {bucket_, "copy2", bucket_, "src key+", "REPLACE", {{"zel-uid", "2"}}, "", ""}, &out),
      nullptr);
  for (auto [key, want] :
       {std::pair<std::string, Metadata>{"copy1", {{"Keep", "yes"}, {"Zel-Uid", "1"}}},
        {"copy2", {{"Zel-Uid", "2"}}}}) {
    ObjectInfo info;
    ASSERT_EQ(client_->headObject({bucket_, key}, &info), nullptr);
    EXPECT_EQ(info.metadata, want) << key;
    EXPECT_EQ(storeClientOk({"s3", "get", bucket_, key, "-"}), body) << key;
  }
  // Metadata-only update: a copy onto itself with REPLACE.
  ASSERT_EQ(
      client_->copyObject(
          {bucket_, "src key+", bucket_, "src key+", "REPLACE", {{"zel-uid", "3"}}, "", ""}, &out),
      nullptr);
  // Read after the source was rewritten, because its ETag also serves as the precondition of the
  // last copy in this test.
  ObjectInfo self;
  ASSERT_EQ(client_->headObject({bucket_, "src key+"}, &self), nullptr);
  EXPECT_EQ(self.metadata, (Metadata{{"Zel-Uid", "3"}}));

  Err missing = client_->copyObject({bucket_, "x", bucket_, "no such", "COPY", {}, "", ""}, &out);
  ASSERT_NE(s3ErrorOf(missing), nullptr);
  EXPECT_EQ(s3ErrorOf(missing)->code(), "NoSuchKey");

  // A copy pinned to the ETag the source has goes through. (The local gateway ignores the
  // precondition, so the refusal of a stale one is checked on the wire in the client's unit
  // tests and through the check before completion in the rename tests.)
  ASSERT_EQ(
      client_->copyObject({bucket_, "copy4", bucket_, "src key+", "COPY", {}, "", self.etag}, &out),
      nullptr);
}

TEST_F(S3ClientTest, MultipartUploadAndCopyByHand) {
  // 5 MiB is the smallest size S3 accepts for a part other than the last. The body is 10498105
  // bytes: two full parts and one of 12345.
  constexpr size_t kPart = 5 * 1024 * 1024;
  std::string body = patternBytes(2 * kPart + 12345, 5);
  std::string id;
  ASSERT_EQ(client_->createMultipartUpload({bucket_, "mp", {{"zel-uid", "9"}}, ""}, &id), nullptr);
  ASSERT_FALSE(id.empty());
  MemoryBody src(body);
  std::vector<CompletedPart> parts;
  for (int p = 0; p < 3; ++p) {
    // All parts read from the same body by offset and length. For p = 2 the offset is 10485760 and
    // the length min(5242880, 12345) = 12345. Part numbers start at 1, hence p + 1.
    UploadPartInput u{bucket_,
                      "mp",
                      id,
                      p + 1,
                      &src,
                      static_cast<int64_t>(p * kPart),
                      static_cast<int64_t>(std::min(kPart, body.size() - p * kPart))};
    std::string etag;
    Err e = client_->uploadPart(u, &etag);
    ASSERT_EQ(e, nullptr) << errText(e);
    parts.push_back({p + 1, etag});
  }
  // A wrong part ETag makes the completion fail.
  std::vector<CompletedPart> wrong = parts;
  wrong[1].etag = "\"00000000000000000000000000000000\"";
  // The refused completion must leave the upload open, as the same id is completed with the right
  // ETags next.
  Err bad = client_->completeMultipartUpload({bucket_, "mp", id, wrong}, nullptr);
  ASSERT_NE(s3ErrorOf(bad), nullptr);
  EXPECT_EQ(s3ErrorOf(bad)->code(), "InvalidPart");

  CompleteMultipartUploadOutput done;
  ASSERT_EQ(client_->completeMultipartUpload({bucket_, "mp", id, parts}, &done), nullptr);
  ObjectInfo mpInfo;  // the gateway leaves the result's ETag empty: ask the object
  ASSERT_EQ(client_->headObject({bucket_, "mp"}, &mpInfo), nullptr);
  // The ETag of a multipart object ends in a dash and the number of its parts.
  EXPECT_NE(mpInfo.etag.find("-3"), std::string::npos) << mpInfo.etag;
  EXPECT_EQ(mpInfo.metadata, (Metadata{{"Zel-Uid", "9"}}));
  EXPECT_EQ(storeClientOk({"s3", "get", bucket_, "mp", "-"}), body);

  // Server-side multipart copy in two ranged parts.
  std::string cid;
  ASSERT_EQ(client_->createMultipartUpload({bucket_, "mp copy", {}, ""}, &cid), nullptr);
  std::vector<CompletedPart> cparts;
  // The ends are inclusive, hence the - 1: "bytes=0-5242879" and "bytes=5242880-10498104". The
  // second part is 5255225 bytes, so the copy is cut differently from its source, which went up in
  // three parts.
  const std::string ranges[] = {
      "bytes=0-" + std::to_string(kPart - 1),
      "bytes=" + std::to_string(kPart) + "-" + std::to_string(body.size() - 1)};
  for (int p = 0; p < 2; ++p) {
    std::string etag;
    Err e = client_->uploadPartCopy({bucket_, "mp copy", cid, p + 1, bucket_, "mp", ranges[p], ""},
                                    &etag);
    ASSERT_EQ(e, nullptr) << errText(e);
    EXPECT_FALSE(etag.empty());
    cparts.push_back({p + 1, etag});
  }
  // The output may be null when the result is not wanted, on success as well as on the failure
  // above.
  ASSERT_EQ(client_->completeMultipartUpload({bucket_, "mp copy", cid, cparts}, nullptr), nullptr);
  EXPECT_EQ(storeClientOk({"s3", "get", bucket_, "mp copy", "-"}), body);

  // An aborted upload is gone: its id no longer takes parts.
  std::string aid;
  ASSERT_EQ(client_->createMultipartUpload({bucket_, "aborted", {}, ""}, &aid), nullptr);
  ASSERT_EQ(client_->abortMultipartUpload({bucket_, "aborted", aid}), nullptr);
  std::string etag;
  // Ten bytes are no obstacle in themselves, since the minimum part size is only enforced at
  // completion; the refusal is about the id.
  Err afterAbort = client_->uploadPart({bucket_, "aborted", aid, 1, &src, 0, 10}, &etag);
  ASSERT_NE(s3ErrorOf(afterAbort), nullptr);
  EXPECT_EQ(s3ErrorOf(afterAbort)->code(), "NoSuchUpload");
}

}  // namespace
}  // namespace bf::itest
