// The bulk download sends one request per object that needs data, on both stores: the GET that
// fetches the object (Get Blob on Azure) also answers its lookup. Checked through a proxy that
// sees every request: each entry below takes exactly one GET of its object and no HeadObject or
// Get Blob Properties (HEAD), whatever the entry turns out to be, and comes out as the lookup and
// download of two requests made it (its kind, bytes, mode and stamp; the helper command lines
// themselves are compared by downloadall_test.cc). An object replaced between the first answer
// and the rest of its body is never stamped with the version its bytes did not all come from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/integration/stores/downloadall_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

// Requests for the object key (not under it: the path ends there, before its query).
int requestsForKey(const FaultProxy& p, const std::string& method, const std::string& key) {
  int n = 0;
  const std::string tail = "/" + key;
  for (const SeenRequest& s : p.seen()) {
    const std::string path = s.target.substr(0, s.target.find('?'));
    n += s.method == method && path.size() >= tail.size() &&
         path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  }
  return n;
}

// Listing requests for the directory prefix dir + "/" exactly (the prefix as the query carries
// it).
int listingsUnder(const FaultProxy& p, const std::string& dir) {
  std::string q = "prefix=";
  for (char ch : dir + "/") q += ch == '/' ? std::string("%2F") : std::string(1, ch);
  int n = 0;
  for (const SeenRequest& s : p.seen()) {
    const size_t at = s.target.find(q);
    const size_t end = at + q.size();
    n += s.method == "GET" && at != std::string::npos &&
         (end == s.target.size() || s.target[end] == '&');
  }
  return n;
}

// The ETag the stamp step named when it completed the entry (the stand-in's record), or "".
std::string completedEtag(const std::string& path) {
  char buf[512];
  ssize_t n = ::lgetxattr(path.c_str(), "trusted.blobferry.complete", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class DownloadAllOneRequest : public DownloadAllFixture<StoreParamTest> {
 protected:
  static int requestsFor(const FaultProxy& p, const std::string& method, const std::string& key);
};

// Each case: the objects of the bucket, the line of a caller's list (empty: the run lists the
// bucket itself), the run's options, the entry checked and what it must be.
struct OneRequestCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<std::string>>> objects;  // key, metadata
  std::string listLine;
  std::vector<std::string> extra;
  std::string entry;   // checked in the fileset
  std::string getKey;  // the key whose single GET answers the lookup
  enum Kind { kData, kSparse, kDir, kLink } kind;
  mode_t mode = 0;  // permission bits expected, when not 0
  // An empty object refuses the first request's range: on S3 a GET of the whole object answers
  // then (a directory marker's name asks for the whole at once), on Azure the blob's properties.
  int s3Gets = 1;
  int azureHeads = 0;
};

const OneRequestCase kCases[] = {
    {"File", {{"f", {}}}, "", {}, "f", "f", OneRequestCase::kData},
    {"FileInAList", {{"d/f", {}}}, "d/f", {}, "d/f", "d/f", OneRequestCase::kData},
    {"MetadataOnly", {{"f", {}}}, "", {"-metadata-only"}, "f", "f", OneRequestCase::kSparse},
    {"PrefetchMetadata",
     {{"f", {"zel-mode=" + std::to_string(S_IFREG | 0640)}}},
     "",
     {"-P"},
     "f",
     "f",
     OneRequestCase::kData,
     0640},
    {"PrefetchMetadataOnly",
     {{"f", {"zel-mode=" + std::to_string(S_IFREG | 0600)}}},
     "",
     {"-P", "-metadata-only"},
     "f",
     "f",
     OneRequestCase::kSparse,
     0600},
    {"LinkObject",
     {{"l", {"zel-symlink=1", "zel-mode=" + std::to_string(S_IFLNK | 0777)}}},
     "",
     {"-P"},
     "l",
     "l",
     OneRequestCase::kLink},
    // A name that is no object (404) but a directory: the answer goes on to the listing.
    {"NotFoundNameIsADirectory", {{"d/x", {}}}, "d", {}, "d", "d", OneRequestCase::kDir},
    {"NotFoundNameIsADirectoryP", {{"d/x", {}}}, "d", {"-P"}, "d", "d", OneRequestCase::kDir},
    // A directory marker object named in a list.
    {"DirectoryMarker",
     {{"e/", {}}, {"e/x", {}}},
     "e/",
     {},
     "e",
     "e/",
     OneRequestCase::kDir,
     0,
     1,
     1},
    {"EmptyFile", {{"z", {}}}, "z", {}, "z", "z", OneRequestCase::kData, 0, 2, 1},
};

int DownloadAllOneRequest::requestsFor(const FaultProxy& p, const std::string& method,
                                       const std::string& key) {
  return requestsForKey(p, method, key);
}

void PrintTo(const OneRequestCase& c, std::ostream* os) { *os << c.name; }

// The case, on each store.
class OneRequestPerEntry
    : public DownloadAllFixture<StoreOpsTest>,
      public ::testing::WithParamInterface<std::tuple<StoreKind, OneRequestCase>> {
 protected:
  const StoreKind& store() const override { return std::get<0>(GetParam()); }
};

// The body of each case's objects: none for a directory marker or the empty file.
std::string bodyOf(const OneRequestCase& c, const std::string& key) {
  return key.back() == '/' || std::string(c.name) == "EmptyFile" ? "" : "the bytes of " + key;
}

TEST_P(OneRequestPerEntry, OneGetAnswersTheLookup) {
  const OneRequestCase& c = std::get<1>(GetParam());
  for (const auto& [key, meta] : c.objects) put(key, bodyOf(c, key), meta);
  // A link object's body is the link's target.
  if (c.kind == OneRequestCase::kLink) {
    put(c.getKey, "/target/of/the/link", c.objects[0].second);
  }
  FaultProxy proxy(store().endpoint());
  ASSERT_EQ(proxy.error(), "");
  throughProxy(&proxy);
  std::vector<std::string> extra = c.extra;
  extra.insert(extra.end(), {"-failed-list", "-v", "-vm", "1"});
  if (!c.listLine.empty()) {
    extra.push_back("-list-file");
    extra.push_back(dir_.write("list.txt", c.listLine + "\n"));
  }
  RunOutput r = download(extra);
  SCOPED_TRACE(r.describe() + "\n" + proxy.describe() + "\n" + helperText());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(failedListOf(r.out), "");
  EXPECT_EQ(requestsForKey(proxy, "GET", c.getKey), store().az ? 1 : c.s3Gets);
  EXPECT_EQ(requestsForKey(proxy, "HEAD", c.getKey), store().az ? c.azureHeads : 0);

  struct stat st {};
  ASSERT_EQ(::lstat(cache(c.entry).c_str(), &st), 0);
  switch (c.kind) {
    case OneRequestCase::kData:
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(readFile(cache(c.entry)), bodyOf(c, c.getKey));
      EXPECT_EQ(stampedEtag(cache(c.entry)), stampOf(c.getKey).etag);
      break;
    case OneRequestCase::kSparse:
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, static_cast<off_t>(bodyOf(c, c.getKey).size()));
      EXPECT_EQ(readFile(cache(c.entry)), std::string(static_cast<size_t>(st.st_size), '\0'));
      break;
    case OneRequestCase::kDir:
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      break;
    case OneRequestCase::kLink: {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      char target[64] = {};
      EXPECT_EQ(std::string(target,
                            static_cast<size_t>(std::max<ssize_t>(
                                0, ::readlink(cache(c.entry).c_str(), target, sizeof target - 1)))),
                "/target/of/the/link");
      break;
    }
  }
  if (c.mode != 0) {
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, OneRequestPerEntry,
                         ::testing::Combine(::testing::ValuesIn(bothStores()),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           return storeParamName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// An entry already cached (a second run) takes one GET of the first block only (the first
// request asks for one block, and nothing more is asked for), and keeps its bytes and stamp.
TEST_P(DownloadAllOneRequest, CachedEntryTakesNoMoreThanTheFirstBlock) {
  std::string data(300 * 1024, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  put("big", data);
  const std::vector<std::string> extra = {"-blocksize-kib", "64", "-failed-list"};
  RunOutput first = download(extra);
  ASSERT_EQ(first.status, 0) << first.describe();
  ASSERT_TRUE(readFile(cache("big")) == data);

  FaultProxy proxy(store().endpoint());
  ASSERT_EQ(proxy.error(), "");
  throughProxy(&proxy);
  RunOutput r = download(extra);
  SCOPED_TRACE(r.describe() + "\n" + proxy.describe());
  ASSERT_EQ(r.status, 0);
  // One entry, already cached, of one line.
  EXPECT_TRUE(contains(r.out, progressLine(0, 1, 0, 1, static_cast<long long>(data.size()))));
  int gets = 0;
  for (const SeenRequest& s : proxy.seen()) {
    if (s.method != "GET" || s.target.find("/big") == std::string::npos) continue;
    ++gets;
    EXPECT_EQ(s.range, "bytes=0-65535");
  }
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(requestsFor(proxy, "HEAD", "big"), 0);
  EXPECT_TRUE(readFile(cache("big")) == data);
  EXPECT_EQ(completedEtag(cache("big")), stampOf("big").etag);
}

// The object is replaced after the first answer (its first block, from which the entry was
// made) and before the next part is fetched: the entry is counted failed and its stamp names
// no version whose bytes the file does not hold entirely; a later run brings the new version in.
TEST_P(DownloadAllOneRequest, ReplacedAfterTheFirstAnswerIsNeverStampedWithTheOther) {
  std::string before(200 * 1024, 'o');
  std::string after(200 * 1024, 'n');
  put("obj", before);
  const std::string oldEtag = stampOf("obj").etag;
  FaultProxy proxy(store().endpoint());
  ASSERT_EQ(proxy.error(), "");
  FaultRule rule;
  rule.method = "GET";
  rule.targetContains = "/obj";
  rule.nth = 2;
  rule.fault.beforeForward = [&] { put("obj", after); };
  proxy.addRule(rule);
  throughProxy(&proxy);
  RunOutput r = download({"-blocksize-kib", "64", "-failed-list", "-v", "-vm", "1"});
  SCOPED_TRACE(r.describe() + "\n" + proxy.describe() + "\n" + helperText());
  ASSERT_EQ(r.status, 0);
  const std::string newEtag = stampOf("obj").etag;
  ASSERT_NE(newEtag, oldEtag);
  EXPECT_EQ(fileLines(failedListOf(r.out)), std::vector<std::string>{cache("obj")});
  // The entry names the version it was made from; the stamp that completes it names none, or
  // one whose bytes the file holds entirely.
  EXPECT_EQ(stampedEtag(cache("obj")), oldEtag);
  const std::string complete = completedEtag(cache("obj"));
  EXPECT_NE(complete, newEtag) << "stamped with the version the entry was not made from";
  if (complete == oldEtag) {
    EXPECT_TRUE(readFile(cache("obj")) == before) << "stamped with the old version, other bytes";
  }
  EXPECT_EQ(requestsFor(proxy, "HEAD", "obj"), 0);

  throughProxy(nullptr);
  RunOutput again = download({"-blocksize-kib", "64", "-failed-list"});
  ASSERT_EQ(again.status, 0) << again.describe();
  EXPECT_TRUE(readFile(cache("obj")) == after);
  EXPECT_EQ(stampedEtag(cache("obj")), newEtag);
  EXPECT_EQ(completedEtag(cache("obj")), newEtag);
}

using ListedDirectories = DownloadAllFixture<StoreParamTest>;

// With the list the run made itself, the parents that the listing shows to be directories only
// get their directory entries without a lookup (HeadObject, Get Blob Properties) or a listing
// request of their own; every parent named in a caller's list is looked up as before.
TEST_P(ListedDirectories, NeedNoRequestOfTheirOwn) {
  put("d0/a", "a");
  put("d0/e/b", "b");
  put("d1/c", "c");
  FaultProxy proxy(store().endpoint());
  ASSERT_EQ(proxy.error(), "");
  throughProxy(&proxy);
  RunOutput r = download({"-failed-list", "-v", "-vm", "1"});
  {
    SCOPED_TRACE(r.describe() + "\n" + proxy.describe() + "\n" + helperText());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(failedListOf(r.out), "");
    for (const char* d : {"d0", "d0/e", "d1"}) {
      struct stat st {};
      EXPECT_TRUE(::lstat(cache(d).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << d;
      EXPECT_EQ(requestsForKey(proxy, "HEAD", d), 0) << d;
      EXPECT_EQ(listingsUnder(proxy, d), 0) << d;
    }
    EXPECT_EQ(readFile(cache("d0/e/b")), "b");
    for (const char* f : {"d0/a", "d0/e/b", "d1/c"}) {
      EXPECT_EQ(requestsForKey(proxy, "GET", f), 1) << f;
      EXPECT_EQ(requestsForKey(proxy, "HEAD", f), 0) << f;
    }
  }

  std::filesystem::remove_all(fset());
  ASSERT_EQ(::mkdir(fset().c_str(), 0755), 0);
  FaultProxy again(store().endpoint());
  ASSERT_EQ(again.error(), "");
  throughProxy(&again);
  RunOutput listed = download({"-list-file", dir_.write("list.txt", "d0/e/b\n"), "-failed-list"});
  SCOPED_TRACE(listed.describe() + "\n" + again.describe());
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(readFile(cache("d0/e/b")), "b");
  for (const char* d : {"d0", "d0/e"}) {
    EXPECT_EQ(requestsForKey(again, "HEAD", d), 1) << d;
    EXPECT_EQ(listingsUnder(again, d), 1) << d;
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(ListedDirectories);

// The entry of an object larger than the first block is made with the object's size, ETag and
// time, as the HeadObject answer gave them, not with those of the ranged answer's part.
TEST_P(DownloadAllOneRequest, EntryOfALargerObjectHasTheWholeSize) {
  put("big", std::string(300 * 1024, 'b'));
  const Stamped big = stampOf("big");
  for (bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "-P" : "lookup");
    std::filesystem::remove_all(fset());
    ASSERT_EQ(::mkdir(fset().c_str(), 0755), 0);
    std::vector<std::string> extra = {"-blocksize-kib", "64", "-metadata-only", "-failed-list"};
    if (prefetch) extra.push_back("-P");
    RunOutput r = download(extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::vector<std::string> lines = helperLines();
    ASSERT_FALSE(lines.empty());
    for (const auto& [flag, value] : {std::pair<std::string, std::string>{"-s", "307200"},
                                      {"-E", big.etag},
                                      {"-m", big.stamp}}) {
      EXPECT_TRUE(contains(lines[0], recorded(flag) + " " + recorded(value))) << lines[0];
    }
    struct stat st {};
    ASSERT_EQ(::stat(cache("big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300 * 1024);
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(DownloadAllOneRequest);

// On Azure the first answer's range is checked against its digest like every other range: a
// damaged first answer, or one without the range's digest from a service that sends them, is
// fetched again (pinned, the entry made once), and the entry fails when it stays so; a service
// that sends no range digest at all leaves the bytes unchecked.
class DownloadAllFirstRangeAzure : public DownloadAllFixture<AzureStoreTest> {};

TEST_F(DownloadAllFirstRangeAzure, FirstRangeFlippedOrWithoutItsDigest) {
  struct Case {
    const char* name;
    RangeDamage damage;
    std::string range;  // the ranges whose answers are changed ("": every range)
    int times;
    bool fails;
    const char* says;  // in the log, when not failing
  };
  const Case cases[] = {
      {"first range flipped once", RangeDamage::kFlip, "bytes=0-", 1, false,
       "verified against the store's digest"},
      {"first range flipped on every try", RangeDamage::kFlip, "bytes=0-", FaultRule::kAlways, true,
       ""},
      {"first range without its Content-MD5 once", RangeDamage::kNoDigest, "bytes=0-", 1, false,
       "verified against the store's digest"},
      {"first range without its Content-MD5 on every try", RangeDamage::kNoDigest, "bytes=0-",
       FaultRule::kAlways, true, ""},
      {"no range with its Content-MD5", RangeDamage::kNoDigest, "", FaultRule::kAlways, false,
       "could not be verified: the service sent no digest of a range"},
  };
  const std::string data = patternBytes(300 * 1024, 52);
  storeClientOk({"az", "put", bucket_, "blob", "-", "--block-size", "65536"}, data);
  const std::string etag = stampOf("blob").etag;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fset());
    ASSERT_EQ(::mkdir(fset().c_str(), 0755), 0);
    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    FaultRule r = rangeDamageRule(c.damage, c.range, c.times);
    r.targetContains = "/blob";
    proxy.addRule(r);
    throughProxy(&proxy);
    RunOutput out = download({"-blocksize-kib", "64", "-failed-list", "-v", "-vm", "2"});
    throughProxy(nullptr);
    SCOPED_TRACE(out.describe() + "\n" + proxy.describe());
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(requestsForKey(proxy, "HEAD", "blob"), 0);
    if (c.fails) {
      EXPECT_EQ(fileLines(failedListOf(out.out)), std::vector<std::string>{cache("blob")});
      EXPECT_EQ(completedEtag(cache("blob")), "") << "stamped complete with unchecked bytes";
    } else {
      EXPECT_EQ(failedListOf(out.out), "");
      EXPECT_TRUE(readFile(cache("blob")) == data) << "the file is not the blob's bytes";
      EXPECT_EQ(completedEtag(cache("blob")), etag);
      EXPECT_TRUE(contains(out.err, c.says)) << "the log does not say " << c.says;
    }
  }
}

}  // namespace
}  // namespace bf::itest
