// The collectors' parsing steps and budget rules, on captured helper output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/fsside/attr_collectors.h"
#include "src/fsside/metadata_schema.h"
#include "src/platform/proc/run.h"
#include "tests/unit/fsside/fake_helpers.h"

namespace bf {
namespace {

using meta::MetadataMap;
using Lines = std::vector<std::string>;

// Checks the steps that turn helper output into metadata, without running a helper: cutting text
// into lines, scanning listing and value lines, selecting and renaming attributes, and charging
// names and values to a budget of 1800 bytes. Listing lines yield attribute names, and value lines
// yield map entries under their metadata names. Further tests cover the attribute buffer's
// threshold, the Azure renaming and the rule for including the own namespaces. Tests that look at
// log lines use a fixture that writes them to a file; the budget tests pass no log.
TEST(OutputLines, SplitsLikeALineReader) {
  const std::string longLine(kMaxOutputLine + 1, 'y');
  const std::string maxLine(kMaxOutputLine, 'y');
  struct Case {
    std::string out;
    Lines want;
  };
  // A final newline adds no empty line, but an empty line in the middle is kept, and a carriage
  // return before the newline is dropped. A line of exactly kMaxOutputLine bytes still passes; one
  // byte more loses that line and all after it, while the lines before it stay.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"x\n" + longLine + "\nz\n", {"x"}},  // an over-long line ends the reading
      {maxLine + "\nz", {maxLine, "z"}},
  };
  // The label is cut to 20 bytes so that a failing long-line case does not flood the output.
  for (const auto& c : cases) EXPECT_EQ(outputLines(c.out), c.want) << c.out.substr(0, 20);
}

TEST(ScanListLine, IndexColonName) {
  struct Case {
    std::string line, name;
    bool ok;
  };
  // The index must be a number in square brackets; blanks after the colon are optional. Only the
  // first word is taken, so "trailing" is ignored here, and rejecting names with blanks is left to
  // parseAttrListing.
  const Case cases[] = {
      {"[0]: user.a", "user.a", true},
      {"[12]:   zel.blockuid trailing", "zel.blockuid", true},
      {"[3]:user.b", "user.b", true},
      {"[x]: user.a", "", false},
      {"[1]:", "", false},
      {"", "", false},
      {"user.a", "", false},
      {"(1): user.a", "", false},
  };
  for (const auto& c : cases) {
    AttrListLine l = scanListLine(c.line);
    EXPECT_EQ(l.name, c.name) << c.line;
    EXPECT_EQ(l.error.empty(), c.ok) << c.line << ": " << l.error;
  }
}

TEST(ScanKeyValueLine, TokensKeepTheirDelimiters) {
  struct Case {
    std::string line, key, value;
    bool ok;
  };
  // The quotes stay in the tokens, single or double. A line that breaks off after the key still
  // returns that key, so a caller must look at error and not at whether key is filled.
  const Case cases[] = {
      {"key \"user.a\" value \"1\"", "\"user.a\"", "\"1\"", true},
      {"key  'x'  value  ''", "'x'", "''", true},
      {"key \"user.a\"", "\"user.a\"", "", false},
      {"key \"user.a\" val \"1\"", "\"user.a\"", "", false},
      {"nokey", "", "", false},
  };
  for (const auto& c : cases) {
    KeyValueLine kv = scanKeyValueLine(c.line);
    EXPECT_EQ(kv.key, c.key) << c.line;
    EXPECT_EQ(kv.value, c.value) << c.line;
    EXPECT_EQ(kv.error.empty(), c.ok) << c.line;
  }
}

class LogFile : public fstest::FakeHelpers {
 protected:
  void SetUp() override {
    // The override hides the base version, so it is called explicitly, before file() is used.
    FakeHelpers::SetUp();
    elog_.LogFileEnabled = true;
    elog_.VerboseFlag = true;
    elog_.Logfile = file("request.log");
  }
  // Reads the file anew on each call, so it shows what has been logged up to that moment.
  std::string log() { return fstest::readAll(elog_.Logfile); }
  ErrorLogInfo elog_;
};

TEST_F(LogFile, ListingSkipsHeaderAndLogsLinesThatDoNotFit) {
  const std::string out =
      "[0]: user.looks-like-an-entry\n"
      "[1]: user.a\n"
      "garbage line\n"
      "[2]: zel.blockuid\n";
  // A line that cannot be scanned leaves an empty string in its place. isCollectedAttrName refuses
  // "", so the gap disappears at selection.
  EXPECT_EQ(parseAttrListing(out, &elog_), (Lines{"user.a", "", "zel.blockuid"}));
  EXPECT_NE(log().find("garbage line"), std::string::npos) << log();
}

// A name with blanks cannot be read by its first word; when it would have been collected, the
// log names it.
TEST_F(LogFile, ListingLeavesOutNamesWithBlanks) {
  const std::string out =
      "# file: f\n"
      "[0]: user.a b\n"
      "[1]: user.c   \n"
      "[2]: user.d\tz\n"
      "[3]: security.x y\n";
  // Unlike an unreadable line, a name with blanks leaves no empty slot. Blanks at the end of the
  // line are not part of a name, so user.c stays.
  EXPECT_EQ(parseAttrListing(out, &elog_), (Lines{"user.c"}));
  const std::string text = log();
  EXPECT_NE(text.find("attribute \"user.a b\" left out: the store cannot carry that name"),
            std::string::npos)
      << text;
  // The tab is logged as the two characters \t, so the name stays readable on one line.
  EXPECT_NE(text.find("attribute \"user.d\\tz\" left out"), std::string::npos) << text;
  // This name would not have been collected anyway, so leaving it out is not worth a log line.
  EXPECT_EQ(text.find("security.x"), std::string::npos) << text;
}

TEST(AttrSelection, NamesAndMapping) {
  struct Case {
    std::string name;
    bool collected;
    std::string metaName;  // when collected
  };
  // Without its prefix, user.Zel-BlockUID would collide with the name made from zel.blockuid, so
  // it is refused in any letter case; user.zel-blockuidx is one letter longer and passes. Of the
  // zel. names here only blockuid and blocksize are taken, and the match starts at the beginning,
  // so trusted.zel.blockuid is refused.
  const Case cases[] = {
      {"user.Colour", true, "Colour"},
      {"user.a-b", true, "a-b"},
      {"zel.blockuid", true, "zel-blockuid"},
      {"zel.blocksize", true, "zel-blocksize"},
      {"zelobj.bucket", true, "zelobj.bucket"},
      {"user.Zel-BlockUID", false, ""},
      {"USER.ZEL-BLOCKSIZE", false, ""},
      {"user.zel-blockuidx", true, "zel-blockuidx"},
      {"zel.other", false, ""},
      {"security.selinux", false, ""},
      {"trusted.zel.blockuid", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCollectedAttrName(c.name), c.collected) << c.name;
    // The mapping is checked for selected names only, since selection comes first and refused
    // names have no metadata name to compare.
    if (c.collected) {
      EXPECT_EQ(metadataNameOfAttr(c.name), c.metaName) << c.name;
    }
  }
  // Too short to map: nothing rather than a crash.
  EXPECT_EQ(metadataNameOfAttr("zel"), "");
}

// Builds one line in the getxattr output format. Name and value go in as they are, so control
// bytes reach the parser unchanged.
std::string valueLine(const std::string& name, const std::string& value) {
  return "key \"" + name + "\" value \"" + value + "\"\n";
}

TEST(AttrBudget, RunningTotalOfNamesAndValues) {
  // "a" + 1799 bytes = 1800: exactly the budget.
  {
    MetadataMap m;
    EXPECT_EQ(addAttrValues(valueLine("user.a", std::string(1799, 'v')), false, nullptr, &m), 1800);
    EXPECT_EQ(m.count("a"), 1u);
  }
  {
    MetadataMap m;
    // 1 + 1800 is one byte over. The entry is not shortened, and the returned total counts only
    // what was stored.
    EXPECT_EQ(addAttrValues(valueLine("user.a", std::string(1800, 'v')), false, nullptr, &m), 0);
    EXPECT_TRUE(m.empty());
  }
  // Three attributes of 1000 bytes: the second ends the collection; a small third one that
  // would still fit is not tried.
  {
    MetadataMap m;
    const std::string out = valueLine("user.a", std::string(999, '1')) +
                            valueLine("user.b", std::string(999, '2')) + valueLine("user.c", "3");
    // After "a" 800 bytes are left; "b" needs 1000 and stops the loop, so "c" with its 2 bytes is
    // never looked at.
    EXPECT_EQ(addAttrValues(out, false, nullptr, &m), 1000);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.count("a"), 1u);
  }
}

TEST(AttrBudget, MappingAndUnreadableLines) {
  MetadataMap m;
  // An unreadable line, an empty name and tokens without quotes are skipped without ending the
  // collection, unlike an entry over the budget. An empty value is valid and is stored.
  const std::string out = valueLine("user.x", "1") + "junk\n" + "key \"\" value \"2\"\n" +
                          "key x value y\n" + valueLine("zel.blockuid", "u7") +
                          valueLine("zelobj.bucket", "bk") + valueLine("user.e", "");
  const int64_t used = addAttrValues(out, false, nullptr, &m);
  const MetadataMap want{{"x", "1"}, {"zel-blockuid", "u7"}, {"zelobj.bucket", "bk"}, {"e", ""}};
  EXPECT_EQ(m, want);
  // The metadata name is what is charged, not the attribute name: "zel-blockuid" has 12 bytes and
  // "u7" 2, which makes 14, and "e" with no value costs 1.
  EXPECT_EQ(used, 2 + 14 + 15 + 1);
}

// Entries that a store cannot carry are left out, each with an error line naming the attribute,
// and use none of the budget; the rest go out as before. A name the store would take for one of
// the object's other names is left out after the first.
TEST_F(LogFile, EntriesTheStoreCannotCarryAreLeftOutAndNamed) {
  // "colour" and "red" use 9 bytes, and user.a/b would need 1793 more, 1802 in all; everything
  // after it would be missing if refused entries were charged.
  const std::string out =
      valueLine("user.colour", "red") +
      valueLine("user.a/b", std::string(1790, 'v')) +  // would end it if counted
      valueLine("user.a:b", "1") + valueLine("user.1abc", "2") + valueLine("zelobj.bucket", "bk") +
      valueLine("user.e\x1b[0m", "3") + valueLine("user.utf", "caf\xc3\xa9") +
      valueLine("user.ctl", "a\x01") + valueLine("user.COLOUR", "blue") +
      valueLine("user.zel_uid", "77") + valueLine("user.a-b", "x") + valueLine("user.a_b", "y") +
      valueLine("user.zel-uid", "5");
  const std::string name = "the store cannot carry that name";
  const std::string value = "the store cannot carry its value";
  struct Case {
    bool az;
    MetadataMap want;
    std::vector<std::pair<std::string, std::string>> leftOut;  // attribute as logged, reason
  };
  // Letter case and the choice between dash and underscore do not make names distinct, so the
  // later of two such names loses. user.zel_uid is refused although user.zel-uid comes after it,
  // so the clash is not only with names already stored; the exact spelling zel-uid is accepted.
  const std::vector<std::pair<std::string, std::string>> both = {
      {"user.a/b", name},
      {"user.a:b", name},
      {"user.e\\x1b[0m", name},
      {"user.utf", value},
      {"user.ctl", value},
      {"user.COLOUR", name + " beside \"colour\""},
      {"user.zel_uid", name + " beside \"zel-uid\""},
      {"user.a_b", name + " beside \"a-b\""},
  };
  auto plus = [&both](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.begin(), both.begin(), both.end());
    return more;
  };
  // Azure also refuses a leading digit and a dot. The accepted names still have their dashes here,
  // because renameForAzure replaces them in a separate step.
  const Case cases[] = {
      {false,
       {{"colour", "red"}, {"1abc", "2"}, {"zelobj.bucket", "bk"}, {"a-b", "x"}, {"zel-uid", "5"}},
       both},
      {true,
       {{"colour", "red"}, {"a-b", "x"}, {"zel-uid", "5"}},
       plus({{"user.1abc", name}, {"zelobj.bucket", name}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.az ? "Azure" : "S3");
    // The log is appended to, so it is removed for the count of "left out" lines to cover this run
    // alone.
    std::remove(elog_.Logfile.c_str());
    MetadataMap m;
    int64_t used = 0;
    // The expected total is built from the kept entries alone, for Azure 9 + 4 + 8 = 21, so any
    // charge for a refused entry would show.
    for (const auto& [n, v] : c.want) used += static_cast<int64_t>(n.size() + v.size());
    EXPECT_EQ(addAttrValues(out, c.az, &elog_, &m), used);
    EXPECT_EQ(m, c.want);
    const std::string text = log();
    for (const auto& [attr, why] : c.leftOut) {
      // The newline at the end is part of the search; without it the plain reason would also match
      // a line that goes on with "beside".
      EXPECT_NE(text.find("getExtAttrs: attribute \"" + attr + "\" left out: " + why + "\n"),
                std::string::npos)
          << attr << "\n"
          << text;
    }
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a control byte reached the log";
    size_t lines = 0;
    for (size_t at = text.find("left out"); at != std::string::npos;
         at = text.find("left out", at + 1)) {
      ++lines;
    }
    // The searches above prove that the expected lines exist; the count proves that nothing else
    // was left out or reported twice.
    EXPECT_EQ(lines, c.leftOut.size()) << text;
  }
}

TEST(AttrBuffer, ThresholdBetweenMetadataAndMetadataObject) {
  struct Case {
    size_t len;
    bool inline_, large;
  };
  const Case cases[] = {{0, false, false},
                        {1, true, false},
                        {1799, true, false},
                        {1800, false, true},
                        {5000, false, true}};
  for (const auto& c : cases) {
    MetadataMap m;
    // Starts filled to show that an empty or short buffer resets it; otherwise a caller would take
    // old text for a large buffer.
    std::optional<std::string> large = "stale";
    placeAttrBuffer(std::string(c.len, 'b'), &m, &large);
    EXPECT_EQ(m.count(meta::kXattrBuf), c.inline_ ? 1u : 0u) << c.len;
    EXPECT_EQ(m.count(meta::kXattr), c.large ? 1u : 0u) << c.len;
    EXPECT_EQ(large.has_value(), c.large) << c.len;
    if (c.large) {
      EXPECT_EQ(m[meta::kXattr], "yes");
      EXPECT_EQ(large->size(), c.len);
    }
  }
}

TEST_F(LogFile, AzureRenamingLogsEntriesWithSecretsMasked) {
  // Only dashes are replaced, so zelobj.skey keeps its name. Its value is masked in the log but
  // must stay intact in the map.
  MetadataMap m{{"zel-uid", "0"}, {"my-key", "v"}, {"zelobj.skey", "TOPSECRET"}};
  renameForAzure(&m, &elog_);
  const MetadataMap want{{"zel_uid", "0"}, {"my_key", "v"}, {"zelobj.skey", "TOPSECRET"}};
  EXPECT_EQ(m, want);
  const std::string text = log();
  EXPECT_NE(text.find("\t\tzel_uid : 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
}

TEST(CollectParams, OwnNamespacesFlag) {
  struct Case {
    bool tagforge;
    std::string op;
    int64_t pMode;
    bool want;
  };
  // The pMode counts only together with "rename", and 10 is not enough; "replace" with 11 stays
  // without the own namespaces. A true result matches the cases in which nodeforge is called with
  // -X.
  const Case cases[] = {
      {false, "upload", 0, false}, {true, "upload", 0, true},    {false, "upload-attrs", 0, true},
      {false, "rename", 11, true}, {false, "rename", 10, false}, {false, "replace", 11, false},
  };
  for (const auto& c : cases) {
    CollectParams p;
    p.tagforge = c.tagforge;
    p.operation = c.op;
    p.pMode = c.pMode;
    EXPECT_EQ(wantsOwnNamespaces(p), c.want) << c.op << " " << c.pMode;
  }
}

}  // namespace
}  // namespace bf
