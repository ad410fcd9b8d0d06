/*
 * Feeds XML answers of an S3 store to the parsers and compares the fields they fill in. A parser
 * reports success only for a complete document with a root element it expects, so an error
 * document is not mistaken for a result. In the other direction, the last test checks the request
 * bodies that are built for the store, where values must be escaped.
 */
#include "src/platform/s3/s3_xml.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(S3Xml, ListingVersion1WithOwnerAndPrefixes) {
  // The root declares a default namespace, which must not keep the elements from being found. The
  // second entry has an unreadable time and no owner, to show that such gaps do not make the
  // listing fail. Keys and ETags contain entities that have to be decoded.
  const char* body = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bkt</Name><Prefix>a/</Prefix><Marker></Marker><NextMarker>a/c&amp;d</NextMarker>
  <MaxKeys>2</MaxKeys><Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>
  <Contents><Key>a/b</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>
    <ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>434234</Size>
    <StorageClass>STANDARD</StorageClass>
    <Owner><ID>tester</ID><DisplayName>Tester</DisplayName></Owner></Contents>
  <Contents><Key>a/c&amp;d</Key><LastModified>bad</LastModified><ETag>"x"</ETag><Size>0</Size></Contents>
  <CommonPrefixes><Prefix>a/dir1/</Prefix></CommonPrefixes>
  <CommonPrefixes><Prefix>a/dir2/</Prefix></CommonPrefixes>
</ListBucketResult>)";
  ListObjectsOutput o;
  ASSERT_TRUE(parseListObjects(body, &o));
  EXPECT_EQ(o.name, "bkt");
  EXPECT_TRUE(o.isTruncated);
  EXPECT_EQ(o.nextMarker, "a/c&d");
  EXPECT_EQ(o.maxKeys, 2);
  // ASSERT stops here on a wrong count, because the lines below index into the list.
  ASSERT_EQ(o.contents.size(), 2u);
  EXPECT_EQ(o.contents[0].key, "a/b");
  EXPECT_EQ(o.contents[0].etag, "\"fba9dede5f27731c9771645a39863328\"");
  EXPECT_EQ(o.contents[0].size, 434234);
  ASSERT_TRUE(o.contents[0].lastModified);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*o.contents[0].lastModified), 1255369830);
  ASSERT_TRUE(o.contents[0].owner);
  EXPECT_EQ(o.contents[0].owner->displayName, "Tester");
  EXPECT_EQ(o.contents[1].key, "a/c&d");
  EXPECT_FALSE(o.contents[1].lastModified);  // unparsable time is left unset
  EXPECT_FALSE(o.contents[1].owner);
  // The prefixes keep the order of the document.
  EXPECT_EQ(o.commonPrefixes, (std::vector<std::string>{"a/dir1/", "a/dir2/"}));
}

TEST(S3Xml, ListingVersion2Tokens) {
  const char* body =
      "<ListBucketResult><Name>b</Name><KeyCount>1</KeyCount><MaxKeys>1</MaxKeys>"
      "<IsTruncated>false</IsTruncated><ContinuationToken>t1</ContinuationToken>"
      "<NextContinuationToken>t/2=</NextContinuationToken><StartAfter>s</StartAfter>"
      "<Contents><Key>k</Key><Size>5</Size></Contents></ListBucketResult>";
  // Both listing versions share one parser and one output type; each fills in the fields that its
  // document contains.
  ListObjectsOutput o;
  ASSERT_TRUE(parseListObjects(body, &o));
  EXPECT_FALSE(o.isTruncated);
  EXPECT_EQ(o.keyCount, 1);
  EXPECT_EQ(o.continuationToken, "t1");
  // A token is opaque and goes back to the store later, so its slash and equals sign must come
  // through unchanged.
  EXPECT_EQ(o.nextContinuationToken, "t/2=");
  EXPECT_EQ(o.startAfter, "s");
}

TEST(S3Xml, RejectsWhatIsNotTheExpectedDocument) {
  ListObjectsOutput o;
  std::string id;
  CompleteMultipartUploadOutput c;
  CopyObjectOutput cp;
  XmlErrorDoc e;
  // The last text has the right root for a listing but breaks off before its end. Accepting it
  // would make a listing cut short look like a complete one.
  for (const char* body : {"", "not xml", "<Error><Code>X</Code></Error>", "<Other/>",
                           "<ListBucketResult><Contents>"}) {
    EXPECT_FALSE(parseListObjects(body, &o)) << body;
    EXPECT_FALSE(parseInitiateMultipartUpload(body, &id)) << body;
    EXPECT_FALSE(parseCompleteMultipartUpload(body, &c)) << body;
    EXPECT_FALSE(parseCopyResult(body, &cp)) << body;
  }
  // A text that merely mentions <Error> is no error document.
  EXPECT_FALSE(parseErrorXml("<Result>&lt;Error&gt;</Result>", &e));
  // An empty id is refused although the document is well formed, because the part, completion and
  // abort requests that follow could not name their upload.
  EXPECT_FALSE(parseInitiateMultipartUpload(
      "<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>", &id));
}

TEST(S3Xml, ErrorAndResultDocuments) {
  XmlErrorDoc e;
  // The declaration and the line break before the root are accepted, and the Resource element, for
  // which nothing is checked here, does no harm.
  ASSERT_TRUE(parseErrorXml(
      "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code><Message>We encountered an "
      "internal error.</Message><RequestId>r1</RequestId><Resource>/b/k</Resource></Error>",
      &e));
  EXPECT_EQ(e.code, "InternalError");
  EXPECT_EQ(e.message, "We encountered an internal error.");
  EXPECT_EQ(e.requestId, "r1");

  std::string id;
  ASSERT_TRUE(parseInitiateMultipartUpload(
      "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b"
      "</Bucket><Key>k</Key><UploadId>2~abc</UploadId></InitiateMultipartUploadResult>",
      &id));
  EXPECT_EQ(id, "2~abc");

  // One parser handles the results of part copies and of whole copies, whose root elements differ.
  // The second call reuses the same output, so it must replace the first ETag.
  CopyObjectOutput cp;
  ASSERT_TRUE(parseCopyResult(
      "<CopyPartResult><LastModified>2011-04-11T20:34:56.000Z</LastModified><ETag>\"p1\"</ETag>"
      "</CopyPartResult>",
      &cp));
  EXPECT_EQ(cp.etag, "\"p1\"");
  ASSERT_TRUE(parseCopyResult("<CopyObjectResult><ETag>\"o\"</ETag></CopyObjectResult>", &cp));
  EXPECT_EQ(cp.etag, "\"o\"");
}

TEST(S3Xml, RequestBodiesEscapeValues) {
  // Comparing the whole text also fixes the order of the parts and of the elements within a part.
  // Quotes around an ETag are sent as entities.
  EXPECT_EQ(completeMultipartUploadXml({{1, "\"a\""}, {2, "b&c"}}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><ETag>&quot;a&quot;</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><ETag>b&amp;c</ETag><PartNumber>2</PartNumber></Part>"
            "</CompleteMultipartUpload>");
  // Only the region element is checked, so the markup around it is free to change.
  EXPECT_NE(createBucketConfigurationXml("eu-west-1")
                .find("<LocationConstraint>eu-west-1</LocationConstraint>"),
            std::string::npos);
}

}  // namespace
}  // namespace bf
