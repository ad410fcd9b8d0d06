// The list file's page writer in this process, on fixed pages and without a store: the fields
// of a line and the fields a listing lacks ("N/A"), the index across pages, names left out
// (bucket prefix, -D, segmented first blocks) and sizes, and write failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/ops/common/list_file.h"
#include "src/ops/s3/listing.h"
#include "src/util/timefmt.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

// Feeds hand-built pages to saveListPage() and compares the resulting list file with literal text.
// The fixture holds one config and one ListingState per test, so the open file and the running
// index carry over from one save() to the next. Nothing here opens the list file beforehand except
// the failure test, which brings its own state. closeListFile() comes before each read-back. The
// name and size rules are also checked directly, from tables.
const std::string kHeader(kListHeader);

class PageWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.filePath = dir_.file("list.txt");
    c_.partSizeKib = 8192;
    c_.elogInfo = std::make_shared<ErrorLogInfo>();
  }
  // With full false, storage class and owner stay unset, which is how a listing without those
  // fields looks to the writer.
  static ListedObject object(std::string key, int64_t size = 5, bool full = true) {
    ListedObject o;
    o.key = std::move(key);
    o.size = size;
    o.etag = "\"e\"";
    // emplace() makes the optional hold a value first, so the parser has somewhere to write. The
    // .999 shows that fractions are dropped, not rounded: the expected stamp is that of 10:20:30.
    parseRFC3339("2024-03-01T10:20:30.999Z", &o.lastModified.emplace());
    if (full) {
      o.storageClass = "STANDARD";
      o.owner = ObjectOwner{"id1", "Name One"};
    }
    return o;
  }
  bool save(const std::vector<ListedObject>& objects, const std::vector<std::string>& dirs) {
    // Cleared so that a message printed after a failure belongs to this page.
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
  // An owner that is present but has empty strings must read "N/A", just like a missing one.
  bare.owner = ObjectOwner{"", ""};
  ListedObject noTime = object("notime", 1, false);
  noTime.lastModified.reset();
  noTime.etag.clear();

  ASSERT_TRUE(save({object("a"), bare}, {"d/"})) << errText(err_);
  ASSERT_TRUE(save({noTime}, {})) << errText(err_);
  ASSERT_TRUE(save({}, {"z/"})) << errText(err_);
  closeListFile(c_, st_);
  // Within a page, objects come before directories, and both draw on one index: 0 to 2 on the
  // first page, 3 on the second, 4 on the third. A directory line leaves its middle fields empty
  // instead of "N/A".
  EXPECT_EQ(readFile(c_.filePath), kHeader + "0|5|" + stamp + "|STANDARD|\"e\"|id1|Name One|a\n" +
                                       "1|0|" + stamp + "|N/A|\"e\"|N/A|N/A|bare\n" +
                                       "2|||||||d/\n" + "3|1|N/A|N/A|N/A|N/A|N/A|notime\n" +
                                       "4|||||||z/\n");
  // The index is that of the next line, so five lines leave 5.
  EXPECT_EQ(st_.index, 5u);
}

TEST_F(PageWriter, SkippedNamesTakeNoIndex) {
  c_.preferDirOverObj = true;
  c_.bprefix = "p/";
  c_.keyNameOnly = true;
  // "p/" is empty once the prefix is cut and "q/x" lies outside it, so both go. "p/d" gives way to
  // the directory "p/d/" of the same page, but "p/e/" stays because only a name plus "/" counts,
  // and "p/g" stays because "p/g/x/" is deeper.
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
  // An empty name (the key equals the prefix) differs from no name (the key is outside it). In
  // segmented mode one leading "0-" goes before the bucket prefix is matched, so "0-pre/a" gives
  // "a" and "0-0-a" keeps its second "0-".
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
  // 8192 KiB is 8388608 bytes: a segmented first block of that size is written as "-1", one byte
  // less as it is. The last row would overflow if the KiB were multiplied out in 64 bits.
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
    // /dev/full can be opened, but writes to it fail with ENOSPC, so the error comes from the
    // write and not from the open.
    st.file.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(st.file.valid());
    c_.filePath = "/dev/full";
    Err err;
    EXPECT_FALSE(saveListPage(c_, st, tc.objects, tc.dirs, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(errText(err).find(tc.message), std::string::npos) << errText(err);
    EXPECT_EQ(exitStatusOf(err), tc.status);
    // The index moves on even though the line could not be written.
    EXPECT_EQ(st.index, 1u);
  }
}

}  // namespace
}  // namespace bf::itest
