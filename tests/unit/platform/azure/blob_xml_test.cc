#include "src/platform/azure/blob_xml.h"

#include <gtest/gtest.h>

namespace bf::azure {
namespace {

TEST(BlobXml, ContainerPage) {
  const char* xml = R"(<?xml version="1.0" encoding="utf-8"?>
<EnumerationResults ServiceEndpoint="http://127.0.0.1:10000/devstoreaccount1/">
  <Prefix>x</Prefix><MaxResults>2</MaxResults>
  <Containers>
    <Container><Name>x1</Name><Properties><Last-Modified>Mon, 02 Jan 2006 15:04:05 GMT</Last-Modified><Etag>"0x1"</Etag></Properties></Container>
    <Container><Name>x2</Name><Properties/></Container>
  </Containers>
  <NextMarker>x3-opaque</NextMarker>
</EnumerationResults>)";
  ContainerPage p;
  ASSERT_EQ(parseContainerPage(xml, &p), nullptr);
  ASSERT_EQ(p.containers.size(), 2u);
  EXPECT_EQ(p.containers[0].name, "x1");
  EXPECT_EQ(p.containers[0].etag, "\"0x1\"");
  EXPECT_EQ(p.containers[1].name, "x2");
  EXPECT_EQ(p.nextMarker, "x3-opaque");

  const char* last = R"(<EnumerationResults><Containers/><NextMarker/></EnumerationResults>)";
  ASSERT_EQ(parseContainerPage(last, &p), nullptr);
  EXPECT_TRUE(p.containers.empty());
  EXPECT_EQ(p.nextMarker, "");
}

TEST(BlobXml, BlobSegment) {
  const char* xml = R"(<?xml version="1.0" encoding="utf-8"?>
<EnumerationResults ServiceEndpoint="https://a.blob.core.windows.net/" ContainerName="c">
  <Prefix>p/</Prefix><Delimiter>/</Delimiter>
  <Blobs>
    <Blob><Name>p/a &amp; b</Name>
      <Properties><Last-Modified>Tue, 03 Jan 2006 15:04:05 GMT</Last-Modified><Etag>0x8D9</Etag>
      <Content-Length>10</Content-Length><Content-Type>text/plain</Content-Type><BlobType>BlockBlob</BlobType></Properties>
    </Blob>
    <BlobPrefix><Name>p/d/</Name></BlobPrefix>
    <Blob><Name Encoded="true">p/%EF%BF%BEx</Name>
      <Properties><Last-Modified>Tue, 03 Jan 2006 15:04:05 GMT</Last-Modified><Etag>0x8DA</Etag><Content-Length>0</Content-Length></Properties>
    </Blob>
    <BlobPrefix><Name>p/e/</Name></BlobPrefix>
  </Blobs>
  <NextMarker>2!100!opaque==</NextMarker>
</EnumerationResults>)";
  BlobPage p;
  ASSERT_EQ(parseBlobPage(xml, &p), nullptr);
  ASSERT_EQ(p.blobs.size(), 2u);
  EXPECT_EQ(p.blobs[0].name, "p/a & b");
  EXPECT_EQ(p.blobs[0].contentLength, 10);
  EXPECT_EQ(p.blobs[0].etag, "0x8D9");
  EXPECT_EQ(p.blobs[0].lastModified, "Tue, 03 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(formatRFC3339UTC(p.blobs[0].lastModifiedTime), "2006-01-03T15:04:05Z");
  EXPECT_EQ(p.blobs[0].blobType, "BlockBlob");
  EXPECT_EQ(p.blobs[1].name, "p/\xef\xbf\xbex");
  EXPECT_EQ(p.blobs[1].contentLength, 0);
  EXPECT_EQ(p.prefixes, (std::vector<std::string>{"p/d/", "p/e/"}));
  EXPECT_EQ(p.nextMarker, "2!100!opaque==");
}

TEST(BlobXml, MalformedDocuments) {
  const char* cases[] = {
      "",
      "<EnumerationResults><Blobs>",  // truncated
      "<Other/>",                     // wrong root
      "<EnumerationResults><Blobs><Blob><Name>a</Name><Properties><Content-Length>1x"
      "</Content-Length></Properties></Blob></Blobs></EnumerationResults>",
      "<EnumerationResults><Blobs><Blob><Name>a</Name><Properties><Last-Modified>yesterday"
      "</Last-Modified></Properties></Blob></Blobs></EnumerationResults>",
  };
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    BlobPage p;
    EXPECT_NE(parseBlobPage(xml, &p), nullptr);
  }
  ContainerPage c;
  EXPECT_NE(parseContainerPage("<EnumerationResults", &c), nullptr);
}

TEST(BlobXml, ErrorBody) {
  ServiceErrorBody b;
  ASSERT_TRUE(parseErrorBody(
      "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>BlobNotFound</Code>"
      "<Message>The specified blob does not exist.\nRequestId:1</Message></Error>",
      &b));
  EXPECT_EQ(b.code, "BlobNotFound");
  EXPECT_EQ(b.message, "The specified blob does not exist.\nRequestId:1");
  EXPECT_FALSE(parseErrorBody("", &b));
  EXPECT_FALSE(parseErrorBody("<html>502 Bad Gateway</html>", &b));
  EXPECT_FALSE(parseErrorBody("not xml", &b));
}

TEST(BlobXml, HttpDate) {
  const std::pair<const char*, const char*> good[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02T15:04:05Z"},
      {"Thu, 29 Feb 2024 00:00:00 GMT", "2024-02-29T00:00:00Z"},
      {"Fri, 31 Dec 1999 23:59:59 GMT", "1999-12-31T23:59:59Z"},
  };
  for (const auto& [in, want] : good) {
    SysTime t;
    ASSERT_TRUE(parseHttpDate(in, &t)) << in;
    EXPECT_EQ(formatRFC3339UTC(t), want);
    EXPECT_EQ(formatHttpDate(t), in);  // x-ms-date is written in the same form
  }
  const char* bad[] = {
      "Mon, 02 Jan 2006 15:04:05 UTC",
      "Mon, 2 Jan 2006 15:04:05 GMT",
      "Mon, 02 Foo 2006 15:04:05 GMT",
      "Wed, 29 Feb 2023 00:00:00 GMT",
      "Mon, 02 Jan 2006 24:00:00 GMT",
      "2006-01-02T15:04:05Z",
      "",
  };
  for (const char* in : bad) {
    SysTime t;
    EXPECT_FALSE(parseHttpDate(in, &t)) << in;
  }
}

}  // namespace
}  // namespace bf::azure
