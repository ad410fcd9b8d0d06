// The pure parts of conditional writes and resuming: the condition a write gets from the look at
// its start, the verdict on a refused write, the listings of open uploads and their parts, and
// the manifest that decides whether an open upload may be taken up again.
#include "src/platform/s3/write_condition.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/errors/store_errors.h"
#include "src/platform/s3/managed_upload.h"
#include "src/platform/s3/s3_xml.h"

namespace bf {
namespace {

// Only the status and the code are set. Status 0 with an empty code stands for a request that got
// no answer at all, as the "no answer" case below uses it.
Err s3Err(int status, const std::string& code) {
  S3Error::Fields f;
  f.httpStatus = status;
  f.code = code;
  return std::make_shared<S3Error>(f);
}

TEST(WriteCondition, FromTheLookAtTheStart) {
  ObjectInfo there;
  there.etag = "\"abc\"";
  // Left without an ETag and shared by the error cases and the last one, because the loop
  // dereferences head even when headErr is set.
  ObjectInfo noEtag;
  struct Case {
    const char* name;
    Err headErr;
    const ObjectInfo* head;
    WriteCondition::Kind kind;
    std::string etag;
  };
  // Of the failed looks, the 404 alone proves that there is no object, so it alone yields
  // kIfAbsent. A 403 or a missing answer leaves open whether one exists, and a success without an
  // ETag gives nothing to match, so these writes go out with no condition.
  const Case cases[] = {
      {"object there", nullptr, &there, WriteCondition::Kind::kIfMatch, "\"abc\""},
      {"not found", s3Err(404, "NotFound"), &noEtag, WriteCondition::Kind::kIfAbsent, ""},
      {"refused look", s3Err(403, "AccessDenied"), &noEtag, WriteCondition::Kind::kNone, ""},
      {"no answer", s3Err(0, ""), &noEtag, WriteCondition::Kind::kNone, ""},
      {"answer without ETag", nullptr, &noEtag, WriteCondition::Kind::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteCondition w = conditionFromHead(c.headErr, *c.head);
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(w.etag, c.etag);
    // A fresh condition starts in the unquoted form; the verdict test below shows that a refused
    // write may then be sent again in the other one.
    EXPECT_FALSE(w.quotedEtag);
  }
}

TEST(WriteCondition, RefusalsAndGoneUploadsAreTold) {
  EXPECT_TRUE(refusedByCondition(s3Err(412, "PreconditionFailed")));
  // A 409 is told by its code, not by its status: BucketNotEmpty carries the same 409 and is no
  // refusal by the condition. The 404s are split the same way, NoSuchUpload against NoSuchKey.
  EXPECT_TRUE(refusedByCondition(s3Err(409, "ConditionalRequestConflict")));
  EXPECT_FALSE(refusedByCondition(s3Err(409, "BucketNotEmpty")));
  EXPECT_FALSE(refusedByCondition(s3Err(404, "NoSuchUpload")));
  EXPECT_TRUE(uploadGone(s3Err(404, "NoSuchUpload")));
  EXPECT_FALSE(uploadGone(s3Err(404, "NoSuchKey")));
  EXPECT_FALSE(refusedByCondition(newError("not a store error")));
}

TEST(WriteCondition, VerdictOnARefusedWrite) {
  // Names are in lower case here, while the objects below carry them as "Zel-Uid"; the kOurs case
  // holds only if names are compared without regard to case.
  const Metadata ours = {{"zel-uid", "7"}, {"zel-mode", "33188"}};
  auto object = [](const std::string& etag, Metadata md) {
    ObjectInfo o;
    o.etag = etag;
    o.metadata = std::move(md);
    return o;
  };
  // The last field is quotedEtag. False means the quoted form has not been tried, so a refusal by
  // an object that still has the old ETag can be answered with kResendOtherForm; once it is true,
  // the same refusal is kLost, which keeps the resending from going on for ever.
  WriteCondition ifMatch{WriteCondition::Kind::kIfMatch, "\"old\"", false};
  WriteCondition ifMatchQuoted{WriteCondition::Kind::kIfMatch, "\"old\"", true};
  WriteCondition ifAbsent{WriteCondition::Kind::kIfAbsent, "", false};
  struct Case {
    const char* name;
    WriteCondition sent;
    bool exists;
    ObjectInfo now;
    std::string ourEtag;
    RefusedWrite want;
  };
  // ETags are compared without quotes or case: "OURS" matches "ours", and a bare old matches the
  // quoted one. A matching ETag is not enough for kOurs, since equal bytes can come from another
  // writer: one differing value (uid 8 for 7) or one extra entry (gid) makes it kLost.
  const Case cases[] = {
      {"ours: ETag and metadata (names as the store gives them)", ifMatch, true,
       object("\"OURS\"", {{"Zel-Uid", "7"}, {"Zel-Mode", "33188"}}), "\"ours\"",
       RefusedWrite::kOurs},
      {"our bytes under other metadata", ifMatch, true,
       object("\"ours\"", {{"Zel-Uid", "8"}, {"Zel-Mode", "33188"}}), "\"ours\"",
       RefusedWrite::kLost},
      {"our bytes with an entry more", ifAbsent, true,
       object("\"ours\"", {{"Zel-Uid", "7"}, {"Zel-Mode", "33188"}, {"Zel-Gid", "1"}}), "\"ours\"",
       RefusedWrite::kLost},
      {"still the version of the condition", ifMatch, true, object("old", {}), "\"ours\"",
       RefusedWrite::kResendOtherForm},
      {"still that version, both forms tried", ifMatchQuoted, true, object("\"old\"", {}),
       "\"ours\"", RefusedWrite::kLost},
      {"someone else's object", ifMatch, true, object("\"theirs\"", {}), "\"ours\"",
       RefusedWrite::kLost},
      {"our ETag unknown", ifAbsent, true, object("\"ours\"", {}), "", RefusedWrite::kLost},
      {"no object", ifMatch, false, ObjectInfo(), "\"ours\"", RefusedWrite::kLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeRefusedWrite(c.sent, c.exists, c.now, c.ourEtag, ours), c.want);
  }
}

TEST(WriteCondition, ConflictsHaveTheStatusOfAChangedObject) {
  // Not the store's 404 of a missing upload, nor its 412: the error does not unwrap to them.
  Err e = writeLost("k", "upload u was aborted by another request", ObjectInfo());
  EXPECT_EQ(findAs<S3Error>(e), nullptr);
  EXPECT_NE(e->text().find("changed during the request"), std::string::npos) << e->text();
}

TEST(OpenUploadsXml, ListingsOfUploadsAndParts) {
  // The prefix k also matches the key "k x", so a listing can hold uploads of other keys and a
  // caller has to compare each entry's key. The listing is truncated, and both next markers, here
  // equal to the last entry's key and upload id, must be read for it to be continued.
  const char* uploads = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListMultipartUploadsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Bucket>b</Bucket><KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker>
  <NextKeyMarker>k x</NextKeyMarker><NextUploadIdMarker>2~b</NextUploadIdMarker>
  <Prefix>k</Prefix><MaxUploads>2</MaxUploads><IsTruncated>true</IsTruncated>
  <Upload><Key>k</Key><UploadId>2~a</UploadId><Initiated>2027-01-04T16:19:52.683Z</Initiated></Upload>
  <Upload><Key>k x</Key><UploadId>2~b</UploadId><Initiated>2027-01-04T16:19:44.871Z</Initiated></Upload>
</ListMultipartUploadsResult>)";
  ListMultipartUploadsOutput u;
  ASSERT_TRUE(parseListMultipartUploads(uploads, &u));
  EXPECT_TRUE(u.isTruncated);
  EXPECT_EQ(u.nextKeyMarker, "k x");
  EXPECT_EQ(u.nextUploadIdMarker, "2~b");
  // Asserted, not just expected, because the lines after it index into the vector.
  ASSERT_EQ(u.uploads.size(), 2u);
  EXPECT_EQ(u.uploads[0].key, "k");
  EXPECT_EQ(u.uploads[0].uploadId, "2~a");
  EXPECT_EQ(u.uploads[0].initiated, "2027-01-04T16:19:52.683Z");
  EXPECT_EQ(u.uploads[1].key, "k x");

  // One ETag is written with entities and the other with plain quotes. The second part has no
  // Size, which must stay distinguishable from a size of 0.
  const char* parts = R"(<ListPartsResult><IsTruncated>false</IsTruncated>
  <NextPartNumberMarker>2</NextPartNumberMarker>
  <Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag><Size>8388608</Size></Part>
  <Part><PartNumber>2</PartNumber><ETag>"e2"</ETag></Part>
</ListPartsResult>)";
  ListPartsOutput p;
  ASSERT_TRUE(parseListParts(parts, &p));
  EXPECT_FALSE(p.isTruncated);
  EXPECT_EQ(p.nextPartNumberMarker, 2);
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0].partNumber, 1);
  EXPECT_EQ(p.parts[0].etag, "\"e1\"");
  EXPECT_EQ(p.parts[0].size, 8388608);
  EXPECT_EQ(p.parts[1].size, -1);  // no size given

  ListPartsOutput none;
  // A document with another root element is refused instead of being read as an empty listing,
  // which would look like "no parts" or "no open uploads".
  EXPECT_FALSE(parseListParts("<ListBucketResult/>", &none));
  ListMultipartUploadsOutput noneU;
  EXPECT_FALSE(parseListMultipartUploads("<Error><Code>x</Code></Error>", &noneU));
}

// Every value that makes an upload another one changes its manifest, and nothing else does.
TEST(UploadManifest, NamesEverythingAnOpenUploadMustShare) {
  UploadInput base;
  base.bucket = "b";
  base.key = "k";
  base.metadata = {{"zel-uid", "7"}, {"zel-mode", "33188"}};
  base.contentType = "";
  // 40 MiB is 41943040 bytes, the size named in resumeIdentity, and makes exactly 5 parts of 8
  // MiB, the values passed to uploadManifest below.
  base.size = 40 << 20;
  base.resumeIdentity = "dev 1 ino 2 size 41943040 mtime 3.4 ctime 5.6";
  const std::string m = uploadManifest(base, 8 << 20, 5);
  // Equal input must give an equal manifest, or no open upload could ever be recognised again.
  EXPECT_EQ(uploadManifest(base, 8 << 20, 5), m);

  struct Case {
    const char* name;
    void (*change)(UploadInput*);
  };
  // The size case leaves resumeIdentity as it is, so the size has to enter the manifest by itself
  // and not just through that text.
  const Case cases[] = {
      {"key", [](UploadInput* in) { in->key = "k2"; }},
      {"bucket", [](UploadInput* in) { in->bucket = "b2"; }},
      {"a metadata value", [](UploadInput* in) { in->metadata["zel-uid"] = "8"; }},
      {"a metadata entry more", [](UploadInput* in) { in->metadata["zel-gid"] = "1"; }},
      {"a metadata entry less", [](UploadInput* in) { in->metadata.erase("zel-mode"); }},
      {"a name and value that run into each other",
       [](UploadInput* in) {
         // Joined without a separator, "zel-uid" with "7" and "zel-uid7" with "" are both
         // "zel-uid7", so the manifest must mark where a name ends and its value begins.
         in->metadata.erase("zel-uid");
         in->metadata["zel-uid7"] = "";
       }},
      {"content type", [](UploadInput* in) { in->contentType = "text/plain"; }},
      {"identity", [](UploadInput* in) { in->resumeIdentity += "1"; }},
      {"size", [](UploadInput* in) { in->size += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for every case, so that each manifest differs from the base by one change.
    UploadInput other = base;
    c.change(&other);
    EXPECT_NE(uploadManifest(other, 8 << 20, 5), m);
  }
  // The count stays 5 although 16 MiB parts would need just 3, so this shows that the part size
  // counts on its own; the next line does the same for the count.
  EXPECT_NE(uploadManifest(base, 16 << 20, 5), m) << "part size";
  EXPECT_NE(uploadManifest(base, 8 << 20, 6), m) << "part count";
}

}  // namespace
}  // namespace bf
