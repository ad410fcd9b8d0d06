// The request server against the local S3 store: the answer stream carries nothing but answers
// when requests ask for HTTP debug output and writer trace lines; -interactive reads its keys in
// the descriptor form and in single-shot mode; thousands of requests written at once, repeated,
// each answered exactly once with its status; uploads, downloads and renames of the same paths at
// once, each object and file ending as one whole version.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/server_process.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

// The ETag of an object copied in one part from an object whose ETag is md5Etag (a quoted MD5 in
// hex): the MD5 of that MD5's 16 bytes, in hex, then "-1".
std::string onePartEtag(const std::string& md5Etag) {
  std::string bytes;
  for (size_t i = 1; i + 2 < md5Etag.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(md5Etag.substr(i, 2), nullptr, 16));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out + "-1";
}

class ServerStore : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "srv"; }

  // "-e EP -a AK -s SK -b BUCKET" as one text for request lines.
  std::string storeWords(const std::string& bucket) const {
    return "-e " + stores().s3Endpoint + " -a " + stores().s3AccessKey + " -s " +
           stores().s3SecretKey + " -b " + bucket;
  }

  RunOptions serverOptions(const std::string& requests) const {
    RunOptions o;
    o.stdinData = requests;
    o.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()}};
    return o;
  }
};

TEST_F(ServerStore, AnswerStreamCarriesOnlyAnswers) {
  const std::string data(300 * 1024, 'd');
  putAndHead("obj", data);
  TempDir dir;
  const std::string path = dir.file("cached.bin");
  const std::string requests = "h1 -http-debug " + storeWords(bucket_) + " blookup\n" +  //
                               "d1 -debugwriter -http-debug " + storeWords(bucket_) +
                               " -o obj -blocksize-kib 64 -p " + path + " download\n" +  //
                               "v1 -v -vm 2 version\n";
  RunOutput r = runBlobferry({"-daemon"}, serverOptions(requests));
  ASSERT_EQ(r.status, 0) << r.describe();

  AnswerTally t(r.out);
  EXPECT_TRUE(t.notAnswers.empty()) << "answer stream: " << r.out.substr(0, 2000);
  EXPECT_EQ(t.count["h1:0"], 1) << r.describe();
  EXPECT_EQ(t.count["d1:0"], 1) << r.describe();
  EXPECT_EQ(t.count["v1:0"], 1) << r.describe();
  EXPECT_EQ(t.lines, 3u);
  EXPECT_TRUE(readFile(path) == data);
  // The debug output and the trace lines were written, to standard error.
  EXPECT_NE(r.err.find("HEAD /" + bucket_), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("WriteAt("), std::string::npos) << r.err.substr(0, 2000);
}

TEST_F(ServerStore, InteractiveReadsKeysWhereTheyDoNotMixWithRequests) {
  const std::string keys = stores().s3AccessKey + "\n" + stores().s3SecretKey + "\n\n";
  const std::string words = "-interactive -e " + stores().s3Endpoint + " -b " + bucket_;

  // Descriptor form: requests on descriptor 5, keys on standard input.
  {
    Server server({.fdForm = true});
    server.send("i1 " + words + " blookup\n");
    server.sendKeys(keys);
    EXPECT_EQ(server.readAnswer(), "i1:0");
    server.send("quit\n");
    EXPECT_EQ(server.waitExit(), 0);
  }
  // Single-shot mode.
  RunOptions o;
  o.stdinData = keys;
  RunOutput r =
      runBlobferry({"-interactive", "-e", stores().s3Endpoint, "-b", bucket_, "blookup"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
}

TEST_F(ServerStore, ThousandsOfRequestsAtOnceAreEachAnsweredOnce) {
  const std::string missing = uniqueBucketName("none");
  // Three kinds in turn: no store call, a bucket that exists, one that does not (HeadBucket
  // 404, which keeps the cached session).
  const std::string kinds[3][2] = {
      {"version", "0"},
      {storeWords(bucket_) + " blookup", "0"},
      {storeWords(missing) + " blookup", "136"},
  };
  const int n = 2000;
  std::string requests;
  std::map<std::string, int> want;
  for (int i = 0; i < n; ++i) {
    const auto& k = kinds[i % 3];
    const std::string id = "q" + std::to_string(i);
    requests += id + " " + k[0] + "\n";
    want[id + ":" + k[1]] = 1;
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string out;
    if (round == 1) {
      // The descriptor form once.
      Server server({.fdForm = true});
      server.send(requests);
      server.closeInput();
      out = server.readToEnd();
      EXPECT_EQ(server.waitExit(60000), 0);
    } else {
      RunOutput r = runBlobferry({"-daemon"}, serverOptions(requests));
      ASSERT_EQ(r.status, 0) << r.describe();
      out = r.out;
    }
    AnswerTally t(out);
    EXPECT_TRUE(t.notAnswers.empty()) << t.notAnswers.front();
    EXPECT_EQ(t.lines, static_cast<size_t>(n));
    int wrong = 0;
    for (const auto& [line, count] : want) {
      if (t.count[line] != count && ++wrong <= 10) {
        ADD_FAILURE() << line << " came " << t.count[line] << " times";
      }
    }
    EXPECT_EQ(wrong, 0);
    if (HasFailure()) break;
  }
}

// Which of the versions a body that is none of them resembles: the first of the same size and
// the first byte where they differ, else its size only.
std::string describeNearest(const std::vector<std::string>& versions, const std::string& body) {
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i].size() != body.size()) continue;
    size_t at = 0;
    while (at < body.size() && body[at] == versions[i][at]) ++at;
    return "version " + std::to_string(i) + "'s size, differs from byte " + std::to_string(at);
  }
  return "no version of that size";
}

// Uploads, downloads (-rename) and renames of the same two objects and the same two cache files,
// all in one request server at once. Whatever order the store sees them in, every request is
// answered once, each object and each file ends as one whole version, no temporary file is left,
// and a stamp on a file names the version that the file holds.
TEST_F(ServerStore, WritesAndReadsOfTheSamePathsAtOnceLeaveWholeVersions) {
  // Versions of different sizes, one of them large enough for a ranged download.
  std::vector<std::string> versions;
  for (uint32_t i = 0; i < 5; ++i) versions.push_back(patternBytes(40 * 1024 + i * 777, i + 1));
  versions.push_back(patternBytes(6 * 1024 * 1024 + 5, 99));
  // The ETags of each version, as the stamp carries them: a single PUT's (the MD5 of the bytes)
  // and a copy in one part's (the MD5 of that MD5, then "-1").
  std::map<std::string, size_t> versionOfEtag;
  for (size_t i = 0; i < versions.size(); ++i) {
    const std::string etag = putAndHead("v/" + std::to_string(i), versions[i]).str("etag");
    versionOfEtag[etag] = i;
    versionOfEtag["\"" + onePartEtag(etag) + "\""] = i;
  }
  const auto versionOf = [&](const std::string& body) {
    for (size_t i = 0; i < versions.size(); ++i) {
      if (body == versions[i]) return static_cast<int>(i);
    }
    return -1;
  };

  TempDir dir;
  const std::string names[2] = {"a", "b"};
  putAndHead("m/a", versions[0]);
  putAndHead("m/b", versions[1]);
  std::ofstream(dir.file("a"), std::ios::binary) << versions[2];
  std::ofstream(dir.file("b"), std::ios::binary) << versions[5];

  std::mt19937 pick(20261216);
  std::string requests;
  std::vector<std::string> ids;
  for (int i = 0; i < 90; ++i) {
    const std::string& x = names[pick() % 2];
    const std::string& y = names[x == "a" ? 1 : 0];
    const std::string id = "w" + std::to_string(i);
    // Uploads in one PUT, so that every version keeps the ETag it has above; downloads in ranges
    // of 1 MiB, so that the large version takes several requests. Only the downloads stamp here;
    // an upload's stamp against a download renaming another file over its path is held apart by
    // the path's turn (tests/unit/fsside/cache_path_turn_test.cc).
    const std::string words = storeWords(bucket_);
    switch (pick() % 3) {
      case 0:
        requests += id + " " + words + " -blocksize-kib 16384 -o m/" + x + " -p " + dir.file(x) +
                    " upload\n";
        break;
      case 1:
        requests += id + " " + words + " -blocksize-kib 1024 -o m/" + x + " -p " + dir.file(x) +
                    " -setetag -rename download\n";
        break;
      default:
        requests += id + " " + words + " -o m/" + x + " -to m/" + y + " rename\n";
        break;
    }
    ids.push_back(id);
  }
  RunOutput r = runBlobferry({"-daemon"}, serverOptions(requests));
  ASSERT_EQ(r.status, 0) << r.describe();

  AnswerTally t(r.out);
  EXPECT_TRUE(t.notAnswers.empty()) << r.out.substr(0, 2000);
  EXPECT_EQ(t.lines, ids.size());
  std::map<std::string, int> answersOf;
  for (const auto& [line, count] : t.count) answersOf[line.substr(0, line.find(':'))] += count;
  for (const std::string& id : ids) EXPECT_EQ(answersOf[id], 1) << id;

  for (const std::string& x : names) {
    SCOPED_TRACE(x);
    RunOutput object = storeClient({"s3", "get", bucket_, "m/" + x, "-"});
    if (object.status == 0) {
      EXPECT_GE(versionOf(object.out), 0)
          << "object m/" << x << " is no version (" << object.out.size() << " bytes; "
          << describeNearest(versions, object.out) << ")\n"
          << r.err.substr(0, 3000);
    }
    const std::string file = readFile(dir.file(x));
    const int held = versionOf(file);
    EXPECT_GE(held, 0) << "file " << x << " is no version (" << file.size() << " bytes)";
    const std::string stamp = stampedEtag(dir.file(x));
    if (!stamp.empty() && held >= 0) {
      ASSERT_TRUE(versionOfEtag.count(stamp)) << "stamp " << stamp << "\n" << r.err.substr(0, 3000);
      EXPECT_EQ(versionOfEtag[stamp], static_cast<size_t>(held))
          << "the stamp names another version than the file holds";
    }
  }
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace bf::itest
