// "list" and "listv2" against the local RADOS Gateway: the list file's bytes compared with what
// the independent client lists, page boundaries (-max-keys, ZELCOS_MAXKEYS) seen through -D,
// delimiter, bucket prefix, segmented names, awkward names, and the failure statuses. The page
// writer's own rules (N/A fields, name-only form, write failures) are checked in-process on
// fixed pages.
#include "src/ops/s3/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/ops/s3/list_file.h"
#include "src/ops/s3/stamping.h"
#include "tests/integration/stores/s3_test_support.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

const std::string kHeader(kListHeader);

// Field 8 of each line of a full-form file (the header left out): the name as written.
std::vector<std::string> namesOf(const std::string& file) {
  std::vector<std::string> names;
  std::vector<std::string> lines = splitLines(file);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t pos = 0;
    for (int bars = 0; bars < 7 && pos != std::string::npos; ++bars) {
      pos = lines[i].find('|', pos);
      if (pos != std::string::npos) ++pos;
    }
    names.push_back(pos == std::string::npos ? "<bad line " + lines[i] + ">"
                                             : lines[i].substr(pos));
  }
  return names;
}

std::string encoded(const std::string& name) {
  std::string out;
  for (char ch : name) {
    if (ch == '%') {
      out += "%25";
    } else if (ch == '\n') {
      out += "%0A";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string orNA(const JsonValue* v) {
  return v == nullptr || v->isNull() || v->asString().empty() ? "N/A" : v->asString();
}

// The full-form list file that the independent client's pages call for (no bucket prefix, no
// segmented mode, no -D).
std::string expectedFromClient(const JsonValue& pages) {
  std::string out = kHeader;
  uint64_t index = 0;
  for (const JsonValue& page : pages.items()) {
    for (const JsonValue& o : page.get("objects")->items()) {
      const JsonValue* owner = o.get("owner");
      bool hasOwner = owner != nullptr && !owner->isNull();
      out += std::to_string(index++) + "|" + o.str("size") + "|" + localStampTime(utcSeconds(o.str("lastModified"))) + "|" +
             orNA(o.get("storageClass")) + "|" + o.str("etag") + "|" +
             (hasOwner ? orNA(owner->get("id")) : "N/A") + "|" +
             (hasOwner ? orNA(owner->get("displayName")) : "N/A") + "|" + encoded(o.str("key")) +
             "\n";
    }
    for (const JsonValue& p : page.get("prefixes")->items()) {
      out += std::to_string(index++) + "|||||||" + encoded(p.asString()) + "\n";
    }
  }
  return out;
}

class Listing : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "lst"; }

  void SetUp() override {
    ClientBucketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    client_ = makeClient(rgwOptions());
    ASSERT_NE(client_, nullptr);
  }

  // Puts objects with blobferry's S3 client (fast); what the store then holds is read back
  // with the independent client.
  void put(const std::vector<std::string>& keys, const std::string& body = "x") {
    for (const std::string& k : keys) {
      PutObjectInput in;
      in.bucket = bucket_;
      in.key = k;
      in.bodyData = body;
      PutObjectOutput out;
      Err e = client_->putObject(in, &out);
      ASSERT_EQ(e, nullptr) << k << ": " << errText(e);
    }
  }

  JsonValue clientPages(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"s3", "list", bucket_};
    a.insert(a.end(), extra.begin(), extra.end());
    std::optional<JsonValue> j = JsonValue::parse(storeClientOk(a));
    EXPECT_TRUE(j.has_value());
    return j.value_or(JsonValue());
  }

  RunOutput run(const std::string& op, const std::vector<std::string>& extra = {},
                std::vector<std::pair<std::string, std::string>> env = {},
                const std::string& bucket = {}) {
    std::vector<std::string> a = {"-e", stores().s3Endpoint,
                                  "-a", stores().s3AccessKey,
                                  "-s", stores().s3SecretKey,
                                  "-b", bucket.empty() ? bucket_ : bucket,
                                  "-p", listPath()};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    RunOptions o;
    o.env = std::move(env);
    o.unsetEnv = {"ZELCOS_MAXKEYS"};
    for (const auto& [k, v] : o.env) {
      if (k == "ZELCOS_MAXKEYS") o.unsetEnv.clear();
    }
    return runBlobferry(a, o);
  }

  std::string listPath() const { return dir_.file("list.txt"); }
  std::string listed() const { return readFile(listPath()); }

  TempDir dir_;
  std::shared_ptr<S3Client> client_;
};

TEST_F(Listing, EmptyBucketGivesTheHeaderOnly) {
  for (const char* op : {"list", "listv2"}) {
    RunOutput r = run(op);
    ASSERT_EQ(r.status, 0) << op << r.describe();
    EXPECT_EQ(listed(), kHeader) << op;
  }
  EXPECT_EQ(kHeader.size(), 85u);
}

// Names that a line-oriented file must carry: line breaks, "%", "|", blanks at either end or
// alone, control bytes and text beyond ASCII. Listed over several pages, so that the index must
// run on across them.
TEST_F(Listing, AwkwardNamesOverSeveralPagesMatchTheIndependentClient) {
  const std::vector<std::string> keys = {
      "a",    "nl\nx", "two\n\nbreaks", "cr\rx", " ",   "  lead", "tail ",  "a b",
      "p|q|", "100%",  "%41",           "%0A",   "é/ü", "日本",   "tab\tx", "d/x"};
  put(keys);
  std::string expected = expectedFromClient(clientPages());
  ASSERT_EQ(splitLines(expected).size(), keys.size() + 1);
  for (const char* op : {"list", "listv2"}) {
    RunOutput r = run(op, {"-max-keys", "3"});
    ASSERT_EQ(r.status, 0) << op << r.describe();
    EXPECT_EQ(listed(), expected) << op;
  }
  std::vector<std::string> names = namesOf(listed());
  EXPECT_NE(std::find(names.begin(), names.end(), "nl%0Ax"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "100%25"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "%2541"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "p|q|"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), " "), names.end());
}

// Objects a, b, d and d/x with the delimiter "/": the store lists a, b, d and then the
// directory d/. -D leaves d out only when d/ comes on the same page, so the page size that
// reached the store shows in the file.
TEST_F(Listing, PageSizeFromMaxKeysAndEnvironmentShowsThroughPreferDir) {
  put({"a", "b", "d", "d/x"});
  struct Case {
    const char* op;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> names;
  };
  const std::vector<std::string> split = {"a", "b", "d", "d/"};
  const std::vector<std::string> samePage = {"a", "b", "d/"};
  const std::vector<Case> cases = {
      {"listv2", {"-max-keys", "3"}, {}, split},
      {"listv2", {"-max-keys", "4"}, {}, samePage},
      {"listv2", {}, {}, samePage},
      {"listv2", {}, {{"ZELCOS_MAXKEYS", "3"}}, split},
      {"listv2", {"-max-keys", "1000"}, {{"ZELCOS_MAXKEYS", "3"}}, split},
      {"list", {"-max-keys", "3"}, {}, split},
      {"list", {}, {}, samePage},
      {"list", {}, {{"ZELCOS_MAXKEYS", "3"}}, split},
      {"listv2", {"-max-keys", "1"}, {}, split},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> a = {"-delimiter", "/", "-D"};
    a.insert(a.end(), tc.extra.begin(), tc.extra.end());
    RunOutput r = run(tc.op, a, tc.env);
    ASSERT_EQ(r.status, 0) << tc.op << r.describe();
    std::string ctx = std::string(tc.op) + " " + ::testing::PrintToString(tc.extra) + " " +
                      ::testing::PrintToString(tc.env);
    EXPECT_EQ(namesOf(listed()), tc.names) << ctx;
    // Objects come first on each page, then its directories; the index counts both.
    std::vector<std::string> lines = splitLines(listed());
    EXPECT_EQ(lines.back(), std::to_string(tc.names.size() - 1) + "|||||||d/") << ctx;
  }
}

TEST_F(Listing, DelimiterRollsNamesUpIntoDirectories) {
  put({"a", "d/x", "d/y", "e/f/g"});
  JsonValue pages = clientPages({"--delimiter", "/"});
  for (const char* op : {"list", "listv2"}) {
    RunOutput r = run(op, {"-delimiter", "/"});
    ASSERT_EQ(r.status, 0) << op << r.describe();
    EXPECT_EQ(listed(), expectedFromClient(pages)) << op;
    std::vector<std::string> lines = splitLines(listed());
    ASSERT_EQ(lines.size(), 4u) << listed();
    EXPECT_EQ(lines[1].substr(0, 2), "0|");
    EXPECT_EQ(lines[2], "1|||||||d/");
    EXPECT_EQ(lines[3], "2|||||||e/");
  }
  RunOutput r = run("listv2", {"-delimiter", "/", "-prefix", "e/"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(listed(), kHeader + "0|||||||e/f/\n");
}

// The bucket prefix is part of listv2's listing prefix and comes off every name. "list" lists
// the whole bucket: a name outside the bucket prefix belongs to no entry of the fileset and is
// left out rather than cut to a wrong name.
TEST_F(Listing, BucketPrefixIsRemovedAndBoundsTheListing) {
  put({"pre/a/b", "pre/c", "pre/d", "pre/d/e", "prefix-other", "other/z", "pr"});
  struct Case {
    const char* op;
    std::vector<std::string> extra;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"listv2", {"-bprefix", "pre/"}, {"a/b", "c", "d", "d/e"}},
      {"listv2", {"-bprefix", "pre/", "-prefix", "d"}, {"d", "d/e"}},
      {"listv2", {"-bprefix", "pre/", "-delimiter", "/"}, {"c", "d", "a/", "d/"}},
      // -D compares names with directories on the same footing, bucket prefix on both.
      {"listv2", {"-bprefix", "pre/", "-delimiter", "/", "-D"}, {"c", "a/", "d/"}},
      {"list", {"-bprefix", "pre/"}, {"a/b", "c", "d", "d/e"}},
      {"list", {"-bprefix", "pre/", "-prefix", "pre/d/"}, {"d/e"}},
  };
  for (const Case& tc : cases) {
    RunOutput r = run(tc.op, tc.extra);
    ASSERT_EQ(r.status, 0) << tc.op << r.describe();
    EXPECT_EQ(namesOf(listed()), tc.names) << tc.op << " " << ::testing::PrintToString(tc.extra);
  }
}

// First-block objects are listed without "0-"; one of a block or more has size -1; block
// objects are not listed. The bucket prefix sits after "0-" in a first-block name.
TEST_F(Listing, SegmentedModeListsFirstBlocks) {
  put({"0-small"}, std::string(1023, 's'));
  put({"0-big", "0-pre/in"}, std::string(1024, 'b'));
  put({"1-0123abcd", "pre/plain"});
  for (const char* op : {"list", "listv2"}) {
    RunOutput r = run(op, {"-mode", "segmented", "-blocksize-kib", "1"});
    ASSERT_EQ(r.status, 0) << op << r.describe();
    std::vector<std::string> lines = splitLines(listed());
    ASSERT_EQ(lines.size(), 4u) << listed();
    EXPECT_EQ(lines[1].substr(0, 5), "0|-1|");
    EXPECT_EQ(lines[3].substr(0, 7), "2|1023|");
    EXPECT_EQ(namesOf(listed()), (std::vector<std::string>{"big", "pre/in", "small"})) << op;
  }
  RunOutput r = run("listv2", {"-mode", "segmented", "-blocksize-kib", "2", "-bprefix", "pre/"});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<std::string> lines = splitLines(listed());
  ASSERT_EQ(lines.size(), 2u) << listed();
  EXPECT_EQ(lines[1].substr(0, 7), "0|1024|");
  EXPECT_EQ(namesOf(listed()), std::vector<std::string>{"in"});
}

TEST_F(Listing, ExistingFileIsReplacedAndVerboseLogShowsEachLine) {
  put({"only"});
  std::ofstream(listPath()) << std::string(4096, 'z');
  RunOutput r = run("listv2", {"-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<std::string> lines = splitLines(listed());
  ASSERT_EQ(lines.size(), 2u) << listed();
  EXPECT_EQ(lines[0] + "\n", kHeader);
  EXPECT_NE(r.err.find(lines[1]), std::string::npos) << r.err;
}

// Failures before the first page leave an existing file alone; a file that cannot be opened or
// written ends the request with the system's error number.
TEST_F(Listing, FailuresEndWithTheirStatus) {
  std::string target = dir_.write("target.txt", "keep me");
  std::error_code ec;
  std::filesystem::create_symlink(target, listPath(), ec);
  ASSERT_FALSE(ec) << ec.message();

  RunOutput r = run("listv2", {"-vm", "2"}, {}, bucket_ + "-missing");
  EXPECT_EQ(r.status, 153) << r.describe();
  EXPECT_NE(r.err.find("Unable to list objects in bucket " + bucket_ + "-missing"),
            std::string::npos)
      << r.err;

  for (const char* op : {"list", "listv2"}) {
    r = run(op, {"-vm", "2"});
    EXPECT_EQ(r.status, ELOOP) << op << r.describe();
    EXPECT_NE(r.err.find("Unable to create or open file " + listPath()), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(listPath()));

  std::vector<std::string> a = {"-e",  stores().s3Endpoint,
                                "-a",  stores().s3AccessKey,
                                "-s",  stores().s3SecretKey,
                                "-b",  bucket_,
                                "-vm", "2"};
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir_.file("no/such/dir/list.txt"), ENOENT, "Unable to create or open file "},
      {"/dev/full", ENOSPC, "Unable to write header to the file "},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> args = a;
    args.insert(args.end(), {"-p", tc.path, "listv2"});
    r = runBlobferry(args);
    EXPECT_EQ(r.status, tc.status) << tc.path << r.describe();
    EXPECT_NE(r.err.find(tc.message + tc.path), std::string::npos) << r.err;
  }
}

TEST_F(Listing, UnreachableStoreCreatesNoFile) {
  RunOutput r = runBlobferry({"-e", "http://127.0.0.1:1", "-a", "k", "-s", "s", "-b", bucket_, "-p",
                              listPath(), "listv2"});
  EXPECT_EQ(r.status, 235) << r.describe();
  EXPECT_FALSE(std::filesystem::exists(listPath()));
}

// The name-only form, as the bulk download asks for it through listv2.
TEST_F(Listing, NameOnlyFormThroughListv2) {
  config c;
  c.bucketName = bucket_;
  c.filePath = listPath();
  c.keyNameOnly = true;
  c.maxKeys = 2;
  c.delimiter = "/";
  c.elogInfo = std::make_shared<ErrorLogInfo>();
  RequestConnection conn;
  conn.s3 = client_;
  ASSERT_EQ(listv2(c, conn), nullptr);
  EXPECT_EQ(listed(), "");

  put({"x%y", "d/z", "n\nl"});
  Err e = listv2(c, conn);
  ASSERT_EQ(e, nullptr) << errText(e);
  // Two names a page: d/ and n<LF>l, then x%y; each page's objects come before its directories.
  EXPECT_EQ(listed(), "n%0Al\nd/\nx%25y\n");
}

// ---- the page writer on fixed pages, without a store

class PageWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.filePath = dir_.file("list.txt");
    c_.partSizeKib = 8192;
    c_.elogInfo = std::make_shared<ErrorLogInfo>();
  }
  static ListedObject object(std::string key, int64_t size = 5, bool full = true) {
    ListedObject o;
    o.key = std::move(key);
    o.size = size;
    o.etag = "\"e\"";
    parseRFC3339("2024-03-01T10:20:30.999Z", &o.lastModified.emplace());
    if (full) {
      o.storageClass = "STANDARD";
      o.owner = ObjectOwner{"id1", "Name One"};
    }
    return o;
  }
  bool save(const std::vector<ListedObject>& objects, const std::vector<std::string>& dirs) {
    err_ = nullptr;
    return saveListPage(c_, st_, objects, dirs, &err_);
  }

  TempDir dir_;
  config c_;
  ListingState st_;
  Err err_;
};

TEST_F(PageWriter, FieldsAbsentFieldsAndIndexAcrossPages) {
  // The writer runs in this process: the stamp time is that of this process's zone.
  const std::string stamp = localStampTime(utcSeconds("2024-03-01T10:20:30Z"));
  ListedObject bare = object("bare", 0, false);
  bare.owner = ObjectOwner{"", ""};
  ListedObject noTime = object("notime", 1, false);
  noTime.lastModified.reset();
  noTime.etag.clear();

  ASSERT_TRUE(save({object("a"), bare}, {"d/"})) << errText(err_);
  ASSERT_TRUE(save({noTime}, {})) << errText(err_);
  ASSERT_TRUE(save({}, {"z/"})) << errText(err_);
  closeListFile(c_, st_);
  EXPECT_EQ(readFile(c_.filePath), kHeader + "0|5|" + stamp + "|STANDARD|\"e\"|id1|Name One|a\n" +
                                       "1|0|" + stamp + "|N/A|\"e\"|N/A|N/A|bare\n" +
                                       "2|||||||d/\n" + "3|1|N/A|N/A|N/A|N/A|N/A|notime\n" +
                                       "4|||||||z/\n");
  EXPECT_EQ(st_.index, 5u);
}

TEST_F(PageWriter, SkippedNamesTakeNoIndex) {
  c_.preferDirOverObj = true;
  c_.bprefix = "p/";
  c_.keyNameOnly = true;
  ASSERT_TRUE(save(
      {object("p/"), object("p/d"), object("p/e/"), object("q/x"), object("p/f"), object("p/g")},
      {"p/d/", "p/e/", "p/g/x/"}))
      << errText(err_);
  closeListFile(c_, st_);
  EXPECT_EQ(readFile(c_.filePath), "e/\nf\ng\nd/\ne/\ng/x/\n");
}

TEST_F(PageWriter, ListedNamesAndSizes) {
  struct NameCase {
    std::string key, bprefix;
    bool segmented;
    std::optional<std::string> name;
  };
  const std::vector<NameCase> names = {
      {"a/b", "", false, "a/b"},
      {"pre/a", "pre/", false, "a"},
      {"pre/", "pre/", false, ""},
      {"pr", "pre/", false, std::nullopt},
      {"other/pre/a", "pre/", false, std::nullopt},
      {"0-a", "", true, "a"},
      {"0-a", "", false, "0-a"},
      {"0-pre/a", "pre/", true, "a"},
      {"0-0-a", "", true, "0-a"},
      {"a", "", true, "a"},
  };
  for (const NameCase& tc : names) {
    EXPECT_EQ(listedName(tc.key, tc.bprefix, tc.segmented), tc.name)
        << tc.key << " " << tc.bprefix << " " << tc.segmented;
  }
  struct SizeCase {
    int64_t size;
    bool segmented;
    int64_t kib;
    std::string text;
  };
  const std::vector<SizeCase> sizes = {
      {8388608, false, 8192, "8388608"},
      {8388608, true, 8192, "-1"},
      {8388607, true, 8192, "8388607"},
      {100, true, 8192, "100"},
      {0, true, 1, "0"},
      {INT64_MAX, true, INT64_MAX, std::to_string(INT64_MAX)},
  };
  for (const SizeCase& tc : sizes) {
    EXPECT_EQ(listedSize(tc.size, tc.segmented, tc.kib), tc.text) << tc.size << " " << tc.kib;
  }
}

// A write that fails: an object line ends the listing with a file-side error carrying the
// system's number, a directory line with the system error itself (status 235).
TEST_F(PageWriter, WriteFailures) {
  struct Case {
    std::vector<ListedObject> objects;
    std::vector<std::string> dirs;
    std::string message;
    int status;
  };
  const std::vector<Case> cases = {
      {{object("a")}, {}, "Unable to write entry to the file /dev/full", ENOSPC},
      {{}, {"d/"}, "write /dev/full: no space left on device", 235},
  };
  for (const Case& tc : cases) {
    ListingState st;
    st.file.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(st.file.valid());
    c_.filePath = "/dev/full";
    Err err;
    EXPECT_FALSE(saveListPage(c_, st, tc.objects, tc.dirs, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(errText(err).find(tc.message), std::string::npos) << errText(err);
    EXPECT_EQ(exitStatusOf(err), tc.status);
    EXPECT_EQ(st.index, 1u);
  }
}

}  // namespace
}  // namespace bf::itest
