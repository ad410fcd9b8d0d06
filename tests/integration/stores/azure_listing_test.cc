// "listv2" on Azure against Azurite: the list file compared with what the independent client
// lists, segments (-max-keys, ZELCOS_MAXKEYS) seen through -D, delimiter, bucket prefix, awkward
// names, and the failures (refused listing leaves the header, a link at -p is never followed).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "src/ops/s3/list_file.h"
#include "tests/integration/stores/azure_ops_fixture.h"

namespace bf::itest {
namespace {

const std::string kHeader(kListHeader);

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

class AzureListing : public AzureOpsTest {
 protected:
  std::string tag() const override { return "azls"; }

  // The full-form file that the independent client's flat listing calls for (no delimiter, no
  // bucket prefix): its blobs in its order.
  std::string expectedFlat() {
    std::optional<JsonValue> ls = JsonValue::parse(storeClientOk({"az", "ls", container_}));
    if (!ls) {
      ADD_FAILURE() << "client listing unreadable";
      return {};
    }
    std::string out = kHeader;
    uint64_t index = 0;
    for (const JsonValue& b : ls->items()) {
      out += std::to_string(index++) + "|" + b.str("size") + "|" +
             localStampTime(utcSeconds(b.str("lastModified"))) + "|N/A|" +
             b.str("etag") + "|N/A|N/A|" + encoded(b.str("name")) + "\n";
    }
    return out;
  }

  RunOutput list(std::vector<std::string> extra, RunOptions o = {}) {
    extra.insert(extra.end(), {"-p", listPath()});
    return run(azArgs("listv2", extra), {}, o);
  }
  std::string listPath() const { return dir_.file("list.txt"); }
};

TEST_F(AzureListing, DelimiterRollsUpDirectories) {
  Blob a = putStamped("a", "0123456789");
  put("d/x", "x");
  put("d/y", "y");
  RunOutput r = list({"-delimiter", "/"});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::string etag = a.etag.substr(1, a.etag.size() - 2);  // listed without its quotes
  EXPECT_EQ(readFile(listPath()),
            kHeader + "0|10|" + a.stamp + "|N/A|" + etag + "|N/A|N/A|a\n1|||||||d/\n");
}

// Every segment size gives the same file as the client's listing; awkward names are encoded
// only where a line would break.
TEST_F(AzureListing, SegmentsAndNamesMatchTheClient) {
  for (const char* name : {"plain", "new\nline", "per%cent", "with blank", "caf\xC3\xA9", "z/deep"})
    put(name, name);
  const std::string want = expectedFlat();
  ASSERT_NE(want, kHeader);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"one request", {}, {}},
      {"-max-keys 2", {"-max-keys", "2"}, {}},
      {"ZELCOS_MAXKEYS 1", {}, {{"ZELCOS_MAXKEYS", "1"}}},
  };
  for (const auto& tc : cases) {
    RunOptions o;
    o.env = tc.env;
    RunOutput r = list(tc.extra, o);
    ASSERT_EQ(r.status, 0) << tc.name << ": " << r.describe();
    EXPECT_EQ(readFile(listPath()), want) << tc.name;
  }
}

// -D leaves out a blob d when the same segment lists the prefix d/; across segments both stay.
TEST_F(AzureListing, PreferDirectoryWithinOneSegment) {
  put("d", "file");
  put("d/x", "inner");
  auto names = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), {"-delimiter", "/", "-D"});
    RunOutput r = list(extra);
    EXPECT_EQ(r.status, 0) << r.describe();
    std::vector<std::string> out;
    for (const std::string& l : splitLines(readFile(listPath()))) {
      out.push_back(l.substr(l.rfind('|') + 1));
    }
    return out;
  };
  EXPECT_EQ(names({}), (std::vector<std::string>{"KEY", "d/"}));
  EXPECT_EQ(names({"-max-keys", "1"}), (std::vector<std::string>{"KEY", "d", "d/"}));
}

TEST_F(AzureListing, BucketPrefixIsRemoved) {
  put("pre/a/b", "1");
  put("pre/c", "2");
  put("other", "3");
  RunOutput r = list({"-bprefix", "pre/", "-delimiter", "/"});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<std::string> lines = splitLines(readFile(listPath()));
  ASSERT_EQ(lines.size(), 3u) << readFile(listPath());
  EXPECT_EQ(lines[1].substr(lines[1].rfind('|')), "|c");
  EXPECT_EQ(lines[2], "1|||||||a/");
}

// A refused first request still leaves the header (the file is opened before it); the message
// names the file and the service's error.
TEST_F(AzureListing, RefusedListingLeavesTheHeader) {
  dir_.write("list.txt", "old content that must go\n");
  std::vector<std::string> extra = {"-p", listPath(), "-v", "-vm", "1"};
  RunOutput r = run(azArgs("listv2", extra, container_ + "-missing"));
  EXPECT_EQ(r.status, 134) << r.describe();
  EXPECT_EQ(readFile(listPath()), kHeader);
  // The message holds a line break after the path, which the log line does not show.
  EXPECT_NE(r.err.find("Unable to write header to the file " + listPath()), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" err = RESPONSE 404: ContainerNotFound"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(stores().azKey), std::string::npos) << "key in the log";
}

TEST_F(AzureListing, LinkAtTheListPathIsNotFollowed) {
  const std::string target = dir_.write("target.txt", "keep me");
  ASSERT_EQ(::symlink(target.c_str(), listPath().c_str()), 0);
  put("a", "x");
  RunOutput r = list({});
  EXPECT_EQ(r.status, 40) << r.describe();
  EXPECT_EQ(readFile(target), "keep me");
}

}  // namespace
}  // namespace bf::itest
