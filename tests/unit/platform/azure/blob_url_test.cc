#include "src/platform/azure/blob_url.h"

#include <gtest/gtest.h>

namespace bf::azure {
namespace {

TEST(BlobUrl, ParseServiceUrl) {
  struct Case {
    const char* text;
    bool ok;
    const char* origin;
    const char* base;
  };
  const Case cases[] = {
      {"https://acct.blob.core.windows.net", true, "https://acct.blob.core.windows.net", ""},
      {"https://acct.blob.core.windows.net/", true, "https://acct.blob.core.windows.net", ""},
      {"http://127.0.0.1:10000/devstoreaccount1", true, "http://127.0.0.1:10000",
       "/devstoreaccount1"},
      {"HTTP://127.0.0.1:10000/devstoreaccount1//", true, "http://127.0.0.1:10000",
       "/devstoreaccount1"},
      {"127.0.0.1:10000", false, "", ""},
      {"ftp://h/x", false, "", ""},
      {"http:///path", false, "", ""},
      {"http://h/p?sv=1", false, "", ""},
      {"http://user:pw@h/", false, "", ""},
      {"http://h st/", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServiceUrl u;
    Err e = ServiceUrl::parse(c.text, &u);
    ASSERT_EQ(e == nullptr, c.ok) << errText(e);
    if (!c.ok) continue;
    EXPECT_EQ(u.origin(), c.origin);
    EXPECT_EQ(u.basePath, c.base);
  }
}

TEST(BlobUrl, Paths) {
  ServiceUrl emu;
  ASSERT_EQ(ServiceUrl::parse("http://127.0.0.1:1/devstoreaccount1", &emu), nullptr);
  ServiceUrl cloud;
  ASSERT_EQ(ServiceUrl::parse("https://a.blob.core.windows.net", &cloud), nullptr);
  struct Case {
    const ServiceUrl* u;
    const char* blob;
    const char* want;
  };
  const Case cases[] = {
      {&emu, "a.txt", "/devstoreaccount1/c/a.txt"},
      {&cloud, "dir/sub/a b+c", "/c/dir/sub/a%20b%2Bc"},
      {&cloud, "d/", "/c/d/"},
      {&cloud, "x/../y/./z", "/c/x/%2E%2E/y/%2E/z"},
      {&cloud, "...", "/c/..."},
      {&cloud, "100%?#&=", "/c/100%25%3F%23%26%3D"},
      {&cloud, "\xc3\xa9", "/c/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob);
    EXPECT_EQ(blobPath(*c.u, "c", c.blob), c.want);
  }
  // A container stays one path element whatever it holds.
  const std::pair<const char*, const char*> containers[] = {
      {"c", "/devstoreaccount1/c"},
      {"c/victim", "/devstoreaccount1/c%2Fvictim"},
      {"..", "/devstoreaccount1/%2E%2E"},
      {"$root", "/devstoreaccount1/%24root"},
  };
  for (const auto& [name, want] : containers) EXPECT_EQ(containerPath(emu, name), want) << name;
  EXPECT_EQ(blobPath(emu, "..", "b"), "/devstoreaccount1/%2E%2E/b");
}

TEST(BlobUrl, QueryEncodesEveryValue) {
  EXPECT_EQ(queryString({}), "");
  EXPECT_EQ(
      queryString({{"restype", "container"},
                   {"comp", "list"},
                   {"prefix", "a b/c&d=e+f%"},
                   {"marker", "2!84!MDAw=="}}),
      "?restype=container&comp=list&prefix=a%20b%2Fc%26d%3De%2Bf%25&marker=2%2184%21MDAw%3D%3D");
}

TEST(BlobUrl, PercentDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%20b", "a b"}, {"%2f%2F", "//"}, {"a+b", "a+b"},
      {"100%", "100%"}, {"%zz", "%zz"},   {"%C3%A9", "\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percentDecode(in), want) << in;
}

}  // namespace
}  // namespace bf::azure
