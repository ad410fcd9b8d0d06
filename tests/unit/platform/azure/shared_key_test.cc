#include "src/platform/azure/shared_key.h"

#include <gtest/gtest.h>

namespace bf::azure {
namespace {

// The emulator's published well-known key; the signatures below were computed independently
// with `openssl dgst -sha256 -mac HMAC` over the expected strings.
constexpr char kEmulatorKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr char kDate[] = "Mon, 02 Jan 2006 15:04:05 GMT";

struct SignCase {
  const char* name;
  SignRequest req;
  std::string wantString;
  std::string wantSignature;
};

TEST(SharedKey, StringToSignAndSignature) {
  AccountKey key;
  ASSERT_EQ(AccountKey::decode(kEmulatorKey, &key), nullptr);
  const SignCase cases[] = {
      {"path-style emulator address repeats the account; encoded path kept",
       {"HEAD",
        "devstoreaccount1",
        "/devstoreaccount1/cont/dir/a%20b.txt",
        {},
        {{"x-ms-version", kApiVersion}, {"x-ms-date", kDate}}},
       "HEAD\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Mon, 02 Jan 2006 15:04:05 GMT\n"
       "x-ms-version:2023-11-03\n/devstoreaccount1/devstoreaccount1/cont/dir/a%20b.txt",
       "4Dtm47XsldLBSPy8sXxZQ5KzpRHwcAfh3x84LIrjKO0="},
      {"standard headers by position, x-ms names lower-cased and sorted with _ before digits",
       {"PUT",
        "acct",
        "/c/blob",
        {{"comp", "block"}, {"blockid", "YmxvY2stMDAwMDAwMDA="}},
        {{"Content-Length", "4096"},
         {"x-ms-meta-zel_uid", "1000"},
         {"X-MS-Meta-i0", "zero"},
         {"Content-Type", "application/octet-stream"},
         {"x-ms-meta-i_", "  under "},
         {"x-ms-version", kApiVersion},
         {"x-ms-date", kDate}}},
       "PUT\n\n\n4096\n\napplication/octet-stream\n\n\n\n\n\n\n"
       "x-ms-date:Mon, 02 Jan 2006 15:04:05 GMT\nx-ms-meta-i_:under\nx-ms-meta-i0:zero\n"
       "x-ms-meta-zel_uid:1000\nx-ms-version:2023-11-03\n/acct/c/blob\n"
       "blockid:YmxvY2stMDAwMDAwMDA=\ncomp:block",
       "HsGXRwAyYD5jWARjUifzHzzQnASbgyz+3E0l+SSrsqw="},
      {"query values decoded in the resource; names sorted; zero length signed empty",
       {"GET",
        "acct",
        "/c",
        {{"restype", "container"},
         {"comp", "list"},
         {"prefix", "a b&c"},
         {"delimiter", "/"},
         {"maxresults", "2"},
         {"marker", "2!84!MDAw"}},
        {{"Content-Length", "0"}, {"x-ms-date", kDate}, {"x-ms-version", kApiVersion}}},
       "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Mon, 02 Jan 2006 15:04:05 GMT\n"
       "x-ms-version:2023-11-03\n/acct/c\ncomp:list\ndelimiter:/\nmarker:2!84!MDAw\n"
       "maxresults:2\nprefix:a b&c\nrestype:container",
       "XNuWOpLseixQxJ74Yj56WvhK1i9zBmQr9ymUA8Hm7wg="},
      {"conditional header and copy source",
       {"PUT",
        "acct",
        "/c/dst",
        {},
        {{"If-Match", "\"0x8D\""},
         {"x-ms-copy-source", "http://h/acct/c/src%20x"},
         {"x-ms-date", kDate},
         {"x-ms-version", kApiVersion}}},
       "PUT\n\n\n\n\n\n\n\n\"0x8D\"\n\n\n\nx-ms-copy-source:http://h/acct/c/src%20x\n"
       "x-ms-date:Mon, 02 Jan 2006 15:04:05 GMT\nx-ms-version:2023-11-03\n/acct/c/dst",
       "TQdllGJDKD6VLKL29rwYXv04PpRThnsGz2gaY5dj5lg="},
      {"range header; repeated query name with values sorted and joined",
       {"GET",
        "acct",
        "/c/b",
        {{"X", "2"}, {"x", "1"}},
        {{"range", "bytes=100-199"}, {"x-ms-date", kDate}, {"x-ms-version", kApiVersion}}},
       "GET\n\n\n\n\n\n\n\n\n\n\nbytes=100-199\nx-ms-date:Mon, 02 Jan 2006 15:04:05 GMT\n"
       "x-ms-version:2023-11-03\n/acct/c/b\nx:1,2",
       "2p37Xe6ywJhRPBQ3ADHXG6hafskzZpwG/s1pxqOXVlQ="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stringToSign(c.req), c.wantString);
    EXPECT_EQ(signString(c.wantString, key), c.wantSignature);
    EXPECT_EQ(authorizationValue(c.req, key), "SharedKey " + c.req.account + ":" + c.wantSignature);
  }
}

TEST(SharedKey, AccountKeyDecoding) {
  struct Case {
    const char* text;
    bool ok;
    size_t len;
  };
  const Case cases[] = {
      {kEmulatorKey, true, 64},
      {"AAAA", true, 3},
      {"AA==", true, 1},
      {"AAE=", true, 2},
      {"", false, 0},
      {"not base64!", false, 0},
      {"AAA", false, 0},         // not a multiple of
                                 // four
      {"A===", false, 0},        // too much padding
      {"AA=A", false, 0},        // data after padding
      {"AB==", false, 0},        // non-zero padding bits
      {"AAAA\nAAAA", false, 0},  // line break
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AccountKey k;
    Err e = AccountKey::decode(c.text, &k);
    EXPECT_EQ(e == nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(k.bytes().size(), c.len);
    }
    // The key text never appears in the error.
    if (e && std::string(c.text).size() > 2) {
      EXPECT_EQ(e->text().find(c.text), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace bf::azure
