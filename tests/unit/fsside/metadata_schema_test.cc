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

// Names as written (an attribute's name without "user."): S3 sends them as header names, Azure
// in their Azure form as metadata names, and each store takes only some of them.
TEST(CarriedByStores, Names) {
  struct Case {
    std::string name;
    bool s3, azure;
  };
  const Case cases[] = {
      {"colour", true, true},
      {"Mixed_Case", true, true},
      {"a-b", true, true},  // "a_b" on Azure
      {"-x", true, true},   // "_x" on Azure
      {"_x", true, true},
      {"zel-blockuid", true, true},
      {"x9", true, true},
      {"1abc", true, false},  // no digit first on Azure
      {"zelobj.bucket", true, false},
      {"a.b", true, false},
      {"a!#$%&'*+^`|~b", true, false},  // every mark of a header token
      {"a:b", false, false},
      {"a/b", false, false},
      {"x=y", false, false},
      {"a b", false, false},
      {"a\tb", false, false},
      {"a\"b", false, false},
      {"a(b)", false, false},
      {"a,b", false, false},
      {"\xc3\xa9", false, false},  // "é" in UTF-8
      {"a\x01z", false, false},
      {"a\x7f", false, false},
      {"a\r\nX-Injected", false, false},
      {"", false, false},  // "user." and nothing after it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s3CarriesName(c.name), c.s3) << c.name;
    EXPECT_EQ(azureCarriesName(c.name), c.azure) << c.name;
  }
}

TEST(CarriedByStores, Values) {
  struct Case {
    std::string value;
    bool carried;
  };
  const Case cases[] = {
      {"", true},
      {"red", true},
      {"a b", true},
      {"\"q\":=/,;~", true},
      {" lead", false},
      {"trail ", false},
      {"a\tb", false},
      {"a\r\nx-amz-meta-evil: 1", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"\x01", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(storeCarriesValue(c.value), c.carried) << c.value;
}

TEST(CarriedByStores, NamesTheStoresTellApart) {
  EXPECT_EQ(storeNameKey("Zel_Uid"), storeNameKey(kUid));
  EXPECT_EQ(storeNameKey("COLOUR"), storeNameKey("colour"));
  EXPECT_EQ(storeNameKey("a_b"), storeNameKey("A-B"));
  EXPECT_NE(storeNameKey("a.b"), storeNameKey("a-b"));
  EXPECT_NE(storeNameKey("ab"), storeNameKey("a-b"));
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
