// The properties text that "head" writes without -nodeforge: field order, the value forms of
// each kind, quoting, the metadata block and the masked KMS key id.
#include "src/ops/s3/head.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

SysTime at(const char* rfc3339) {
  SysTime t;
  EXPECT_TRUE(parseRFC3339(rfc3339, &t)) << rfc3339;
  return t;
}

// An answer as the client reports it: every header, plus the parsed fields the text reads.
ObjectInfo answer(HeaderList headers, Metadata meta = {}) {
  ObjectInfo info;
  info.headers = std::move(headers);
  info.metadata = std::move(meta);
  if (auto lm = findHeader(info.headers, "Last-Modified")) {
    info.lastModifiedText = *lm;
    info.lastModified = at("2024-01-02T03:04:05Z");  // the date the tests' headers name
  }
  return info;
}

TEST(HeadProperties, TypicalAnswerByteForByte) {
  // Headers in the order a store sends them; fields come out in their own fixed order, and
  // headers that are no field (request id, date) are left out.
  ObjectInfo info = answer(
      {
          {"Content-Length", "11"},
          {"Accept-Ranges", "bytes"},
          {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
          {"x-amz-request-id", "tx000001"},
          {"ETag", "\"5eb63bbbe01eeed093cb22bb8f5acdc3\""},
          {"x-amz-meta-colour", "blue"},
          {"Content-Type", "binary/octet-stream"},
          {"x-amz-storage-class", "STANDARD"},
          {"Date", "Tue, 02 Jan 2024 03:04:06 GMT"},
      },
      {{"Colour", "blue"}});
  EXPECT_EQ(headPropertiesText(info),
            "{\n"
            "  AcceptRanges: \"bytes\",\n"
            "  ContentLength: 11,\n"
            "  ContentType: \"binary/octet-stream\",\n"
            "  ETag: \"\\\"5eb63bbbe01eeed093cb22bb8f5acdc3\\\"\",\n"
            "  LastModified: 2024-01-02 03:04:05 +0000 UTC,\n"
            "  Metadata: {\n"
            "    Colour: \"blue\"\n"
            "  },\n"
            "  StorageClass: \"STANDARD\"\n"
            "}");
}

TEST(HeadProperties, NoMetadataLineWithoutUserMetadata) {
  ObjectInfo info = answer({{"Content-Length", "0"}, {"ETag", "\"e\""}});
  EXPECT_EQ(headPropertiesText(info),
            "{\n"
            "  ContentLength: 0,\n"
            "  ETag: \"\\\"e\\\"\"\n"
            "}");
}

TEST(HeadProperties, SeveralMetadataEntriesAreSeparatedAndQuoted) {
  ObjectInfo info =
      answer({{"Content-Length", "1"}}, {{"Zel-Uid", "1000"}, {"Note", "say \"hi\"\\\n\tnow"}});
  std::string text = headPropertiesText(info);
  // std::map order; the order is not fixed by the format, but each line's form is.
  EXPECT_EQ(text,
            "{\n"
            "  ContentLength: 1,\n"
            "  Metadata: {\n"
            "    Note: \"say \\\"hi\\\"\\\\\\n\\tnow\",\n"
            "    Zel-Uid: \"1000\"\n"
            "  }\n"
            "}");
}

TEST(HeadProperties, ValueKinds) {
  struct Case {
    const char* header;
    const char* value;
    const char* want;  // the field's line, or null when the field must be left out
  } cases[] = {
      {"x-amz-server-side-encryption-bucket-key-enabled", "true", "  BucketKeyEnabled: true"},
      {"x-amz-delete-marker", "false", "  DeleteMarker: false"},
      {"x-amz-delete-marker", "maybe", nullptr},
      {"x-amz-mp-parts-count", "3", "  PartsCount: 3"},
      {"x-amz-missing-meta", "2", "  MissingMeta: 2"},
      {"x-amz-mp-parts-count", "three", nullptr},
      {"x-amz-object-lock-retain-until-date", "2030-01-02T03:04:05.120Z",
       "  ObjectLockRetainUntilDate: 2030-01-02 03:04:05.12 +0000 UTC"},
      {"x-amz-object-lock-retain-until-date", "2030-01-02T05:04:05+02:00",
       "  ObjectLockRetainUntilDate: 2030-01-02 03:04:05 +0000 UTC"},
      {"Expires", "Thu, 01 Dec 1994 16:00:00 GMT", "  Expires: \"Thu, 01 Dec 1994 16:00:00 GMT\""},
      {"x-amz-server-side-encryption-aws-kms-key-id", "arn:aws:kms:secret-key-id",
       "  SSEKMSKeyId: <sensitive>"},
      {"x-amz-website-redirect-location", "/caf\xc3\xa9\x01\xff",
       "  WebsiteRedirectLocation: \"/caf\xc3\xa9\\x01\\xff\""},
  };
  for (const auto& c : cases) {
    std::string text = headPropertiesText(answer({{c.header, c.value}}));
    if (c.want == nullptr) {
      EXPECT_EQ(text, "{\n\n}") << c.header << "=" << c.value;
    } else {
      EXPECT_EQ(text, std::string("{\n") + c.want + "\n}") << c.header << "=" << c.value;
    }
  }
}

TEST(HeadProperties, KmsKeyIdNeverAppears) {
  ObjectInfo info = answer({{"x-amz-server-side-encryption", "aws:kms"},
                            {"x-amz-server-side-encryption-aws-kms-key-id", "kms-key-42"}});
  std::string text = headPropertiesText(info);
  EXPECT_EQ(text.find("kms-key-42"), std::string::npos) << text;
  EXPECT_EQ(text,
            "{\n"
            "  SSEKMSKeyId: <sensitive>,\n"
            "  ServerSideEncryption: \"aws:kms\"\n"
            "}");
}

TEST(HeadProperties, TimesInUtcWithTheirSignificantFraction) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02 03:04:05 +0000 UTC"},
      {"2024-01-02T03:04:05.5Z", "2024-01-02 03:04:05.5 +0000 UTC"},
      {"2024-01-02T03:04:05.000000001Z", "2024-01-02 03:04:05.000000001 +0000 UTC"},
      {"1999-12-31T23:59:59-01:00", "2000-01-01 00:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(propertiesTimeText(at(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace bf
