#include "src/fsside/metadata_schema.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "tests/support/scoped_env.h"

namespace bf::meta {
namespace {

TEST(MetadataNames, CanonicalAndAzureForms) {
  struct Case {
    std::string written, canonical, azure;
  };
  const Case cases[] = {
      {"zel-uid", "Zel-Uid", "zel_uid"},
      {"zel-xattr-buf", "Zel-Xattr-Buf", "zel_xattr_buf"},
      {"zel-blockuid", "Zel-Blockuid", "zel_blockuid"},
      {"zelobj.bucket", "Zelobj.bucket", "zelobj.bucket"},
      {"Colour", "Colour", "Colour"},
      {"a-b", "A-B", "a_b"},
      {"MIXED-case-NAME", "Mixed-Case-Name", "MIXED_case_NAME"},
      {"-x", "-X", "_x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalName(c.written), c.canonical) << c.written;
    EXPECT_EQ(azureName(c.written), c.azure) << c.written;
  }
}

TEST(MetadataNames, AzureReaderFormBecomesCanonical) {
  // An attribute user.my_attr goes out as "my_attr"; Azure returns it as such and the reader
  // turns it into "My-Attr". Written names survive the Azure round trip in canonical form.
  EXPECT_EQ(canonicalFromAzure("my_attr"), "My-Attr");
  EXPECT_EQ(canonicalFromAzure(azureName(kXattrBuf)), kCanonXattrBuf);
  EXPECT_EQ(canonicalFromAzure(kAzureSymlink), kCanonSymlink);
  EXPECT_EQ(lowerName("Zel-Xattr-Buf"), kXattrBuf);
}

TEST(MetadataNames, CanonicalConstantsMatchWrittenNames) {
  const std::pair<const char*, const char*> pairs[] = {
      {kUid, kCanonUid},     {kGid, kCanonGid},           {kMode, kCanonMode},
      {kAtime, kCanonAtime}, {kMtime, kCanonMtime},       {kSymlink, kCanonSymlink},
      {kSize, kCanonSize},   {kXattrBuf, kCanonXattrBuf}, {kXattr, kCanonXattr},
      {kAcl, kCanonAcl},     {kBlockUid, kCanonBlockUid}, {kBlockSize, kCanonBlockSize},
  };
  for (const auto& [w, c] : pairs) EXPECT_EQ(canonicalName(w), c);
  EXPECT_EQ(kAclNameLen, 7);
}

TEST(ObjectNaming, MetadataObjectAndSegments) {
  EXPECT_EQ(metadataObjectName("pre/dir/file"), ".zel/pre/dir/file");
  EXPECT_EQ(firstBlockName("dir/file"), "0-dir/file");
  EXPECT_EQ(blockObjectName(3, "uid77"), "3-uid77");

  struct Case {
    int64_t size, blockSize, last;
  };
  const Case cases[] = {
      {0, 1024, 0},    {1, 1024, 0},    {1024, 1024, 0}, {1025, 1024, 1},
      {2048, 1024, 1}, {2049, 1024, 2}, {5000, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastBlockNumber(c.size, c.blockSize), c.last) << c.size << "/" << c.blockSize;
  }
}

TEST(ObjectNaming, DirectoryObjects) {
  EXPECT_TRUE(isDirectoryObjectName("a/b/"));
  EXPECT_TRUE(isDirectoryObjectName(""));
  EXPECT_FALSE(isDirectoryObjectName("a/b"));
  EXPECT_EQ(std::string(kDirectoryBody).size(), 16u);
}

TEST(ValueForms, UtcTimeEndsWithZWhateverTheZone) {
  std::string t;
  {
    testutil::ScopedEnv zone("TZ", "Asia/Kolkata");
    tzset();
    t = formatUtcTime(1700000000);  // 2023-11-14T22:13:20Z
  }
  tzset();  // the zone of the TZ that is back
  EXPECT_EQ(t, "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatUtcTime(0), "1970-01-01T00:00:00Z");
}

TEST(StoreNames, ExtendedAttributeClasses) {
  struct Case {
    std::string store, xattr;
  };
  const Case cases[] = {
      {"Zel-Blockuid", "zel.blockuid"},
      {"Zel-Blocksize", "zel.blocksize"},
      {"Zelobj.bucket", "zelobj.bucket"},
      {"Zelobj.skey", "zelobj.skey"},
      {"Zelobj.other", "user.zelobj.other"},
      {"Colour", "user.colour"},
      {"A-B", "user.a-b"},
      {"Zel-Uid", ""},
      {"Zel-Xattr-Buf", ""},
      {"Zel-Acl", ""},
      {"Zel-Symlink", ""},
      // Exact comparison: a differently cased property name is an ordinary attribute.
      {"ZEL-UID", "user.zel-uid"},
  };
  for (const auto& c : cases) EXPECT_EQ(xattrNameForStoreName(c.store), c.xattr) << c.store;
}

TEST(StoreNames, SecretKeyIsMasked) {
  for (const char* n : {"zelobj.skey", "Zelobj.skey", "ZELOBJ.SKEY"}) {
    EXPECT_TRUE(isSecretName(n)) << n;
    EXPECT_EQ(loggableValue(n, "s3cr3t").find("s3cr3t"), std::string::npos);
  }
  EXPECT_EQ(loggableValue("zelobj.akey", "AKIA"), "AKIA");
}

}  // namespace
}  // namespace bf::meta
