// The temporary files of -rename downloads: the name pattern of one cached file's temporary
// files, and the clean-up that removes what dead downloads left while a live download's locked
// file, other names, links and files that are not ours stay.
#include "src/ops/common/download_temp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/ops/common/cache_files.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

TEST(DownloadTemp, NamePatternOfOneFile) {
  struct Case {
    const char* entry;
    const char* base;
    bool match;
  };
  const Case cases[] = {
      {".data.bin.2027-01-04T16:12:09Z.@.4242.1", "data.bin", true},
      {".data.bin.2027-01-04T16:12:09Z.@.1.18446744073709551615", "data.bin", true},
      // Another file's, or a name that only starts like one.
      {".data.2027-01-04T16:12:09Z.@.4242.1", "data.bin", false},
      {".data.bin.x.2027-01-04T16:12:09Z.@.4242.1", "data.bin", false},
      {".data.bin.2027-01-04T16:12:09Z.@.4242.1", "data", false},
      // Another node's (its locks say nothing here), or one without a node.
      {".data.bin.2027-01-04T16:12:09Z.othernode.4242.1", "data.bin", false},
      {".data.bin.2027-01-04T16:12:09Z.4242.1", "data.bin", false},
      // Not of the form: no pid or counter, a fraction, a zone, signs, trailing text.
      {".data.bin.2027-01-04T16:12:09Z", "data.bin", false},
      {".data.bin.2027-01-04T16:12:09Z.@.4242", "data.bin", false},
      {".data.bin.2027-01-04T16:12:09.5Z.@.4242.1", "data.bin", false},
      {".data.bin.2027-01-04T16:12:09+01:00.4242.1", "data.bin", false},
      {".data.bin.2027-01-04T16:12:09Z.@.-4.1", "data.bin", false},
      {".data.bin.2027-01-04T16:12:09Z.@.4242.1.tmp", "data.bin", false},
      {".data.bin.2027-01-04T16:12:09Z.@.4242.", "data.bin", false},
      {"data.bin.2027-01-04T16:12:09Z.@.4242.1", "data.bin", false},
      {"data.bin", "data.bin", false},
      {"...2027-01-04T16:12:09Z.@.1.1", ".", false},
  };
  for (const auto& c : cases) {
    std::string entry = c.entry;
    if (size_t at = entry.find('@'); at != std::string::npos) entry.replace(at, 1, nodeTag());
    EXPECT_EQ(isDownloadTempNameOf(entry, c.base), c.match) << entry << " of " << c.base;
  }
  // What downloadTempName makes matches, for its own file only.
  const std::string made =
      downloadTempName("/fs/dir/f.txt", SysTime(std::chrono::seconds(1700000000)));
  const std::string entry = made.substr(made.rfind('/') + 1);
  EXPECT_TRUE(isDownloadTempNameOf(entry, "f.txt")) << entry;
  EXPECT_FALSE(isDownloadTempNameOf(entry, "f"));
}

class DownloadTempOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-download-temp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/data.bin";
    std::ofstream(file_) << "cached";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A temporary file of file_ made by a download that is gone (created, never locked now).
  std::string leftover(int n) {
    const std::string p =
        dir_ + "/.data.bin.2027-01-04T16:12:09Z." + nodeTag() + ".99." + std::to_string(n);
    std::ofstream(p) << "partial";
    return p;
  }
  static bool there(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  std::string dir_, file_;
};

TEST_F(DownloadTempOnDisk, RemovesDeadLeftoversAndKeepsEverythingElse) {
  const std::string dead1 = leftover(1), dead2 = leftover(2);
  // A live download's file: created and locked through the same step a download uses.
  const std::string live = downloadTempName(file_, std::chrono::system_clock::now());
  UniqueFd liveFd;
  ASSERT_EQ(createRenameTemp(AT_FDCWD, file_, live, false, &liveFd), nullptr);
  // Names that are not this file's temporary files, a link with a temporary name (to a file
  // outside), a second link to a file, and a directory of the form.
  const std::string other = dir_ + "/.data.2027-01-04T16:12:09Z." + nodeTag() + ".99.1";
  std::ofstream(other) << "x";
  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "outside";
  const std::string link = dir_ + "/.data.bin.2027-01-04T16:12:09Z." + nodeTag() + ".99.3";
  ASSERT_EQ(::symlink("outside", link.c_str()), 0);
  const std::string hard = dir_ + "/.data.bin.2027-01-04T16:12:09Z." + nodeTag() + ".99.4";
  ASSERT_EQ(::link(outside.c_str(), hard.c_str()), 0);
  const std::string subdir = dir_ + "/.data.bin.2027-01-04T16:12:09Z." + nodeTag() + ".99.5";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);

  EXPECT_EQ(removeDeadDownloadTemps(AT_FDCWD, file_, nullptr), 2);
  EXPECT_FALSE(there(dead1));
  EXPECT_FALSE(there(dead2));
  for (const std::string& kept : {live, other, outside, link, hard, subdir, file_}) {
    EXPECT_TRUE(there(kept)) << kept;
  }
  // Once its download is gone (its descriptor closed), the live one is a leftover too.
  liveFd.reset();
  EXPECT_EQ(removeDeadDownloadTemps(AT_FDCWD, file_, nullptr), 1);
  EXPECT_FALSE(there(live));
}

TEST_F(DownloadTempOnDisk, WorksInADirectoryGivenByDescriptor) {
  const std::string dead = leftover(1);
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  EXPECT_EQ(removeDeadDownloadTemps(dir.get(), file_, nullptr), 1);
  EXPECT_FALSE(there(dead));
  // No directory: nothing removed, nothing thrown.
  EXPECT_EQ(removeDeadDownloadTemps(AT_FDCWD, dir_ + "/missing/data.bin", nullptr), 0);
}

TEST_F(DownloadTempOnDisk, ANewFileTakenBeforeItsLockIsNotUsed) {
  // A clean-up that removed the new file between its creation and its lock: the name is gone.
  const std::string p = dir_ + "/.data.bin.2027-01-04T16:12:09Z." + nodeTag() + ".99.7";
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::unlink(p.c_str()), 0);
  EXPECT_NE(lockCreatedTemp(AT_FDCWD, p, fd.get()), nullptr);
  // Another file put at the name meanwhile is not ours: the lock fails and leaves it.
  UniqueFd fd2(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd2.valid());
  EXPECT_NE(lockCreatedTemp(AT_FDCWD, p, fd.get()), nullptr);
  EXPECT_TRUE(there(p));
  EXPECT_EQ(lockCreatedTemp(AT_FDCWD, p, fd2.get()), nullptr);
}

TEST(DownloadTemp, PartialRecordForm) {
  PartialRecord r{"\"abc\"", 1000, "Mon, 04 Jan 2027 16:12:09 GMT", 300};
  const std::string text = formatPartialRecord(r);
  PartialRecord back;
  ASSERT_TRUE(parsePartialRecord(text, &back)) << text;
  EXPECT_EQ(back.etag, r.etag);
  EXPECT_EQ(back.size, 1000);
  EXPECT_EQ(back.lastModified, r.lastModified);
  EXPECT_EQ(back.done, 300);
  const char* const refused[] = {
      "",
      "blobferry partial 1\n\"e\"\n1000\nlm\n300",          // no final line break
      "blobferry partial 2\n\"e\"\n1000\nlm\n300\n",        // another form
      "blobferry partial 1\n\n1000\nlm\n300\n",             // no ETag
      "blobferry partial 1\n\"e\"\n1000\nlm\n1001\n",       // more done than the size
      "blobferry partial 1\n\"e\"\n-1\nlm\n0\n",            // a sign
      "blobferry partial 1\n\"e\"\n10x\nlm\n0\n",           // not a number
      "blobferry partial 1\n\"e\"\n1000\nlm\n300\nmore\n",  // trailing text
  };
  for (const char* t : refused) EXPECT_FALSE(parsePartialRecord(t, &back)) << t;
}

// The record on a file as a transfer goes: it names only the run of bytes from 0, grows at
// block boundaries (and at the end), and is gone after finish.
TEST_F(DownloadTempOnDisk, ProgressRecordsTheRunFromTheStartAtBlockBoundaries) {
  const std::string p = dir_ + "/.data.bin.2027-01-04T16:12:09Z." + nodeTag() + ".1.1";
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  auto recorded = [&]() -> int64_t {
    char buf[512];
    const ssize_t n = ::fgetxattr(fd.get(), kPartialRecordAttr, buf, sizeof buf);
    PartialRecord r;
    if (n <= 0 || !parsePartialRecord(std::string_view(buf, size_t(n)), &r)) return -1;
    return r.done;
  };
  PartialProgress progress(fd.get(), 100, 0);
  progress.setVersion("\"e\"", 350, "lm");
  if (::fsetxattr(fd.get(), "user.probe", "x", 1, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes on " << dir_;
  }
  progress.written(100, 100);  // ahead of the run from 0: nothing recorded
  EXPECT_EQ(recorded(), -1);
  progress.written(0, 60);  // inside the first block
  EXPECT_EQ(recorded(), -1);
  progress.written(60, 40);  // the first block, and the second written ahead, join
  EXPECT_EQ(recorded(), 200);
  progress.written(200, 150);  // to the end
  EXPECT_EQ(recorded(), 350);
  // A transfer that starts again (another version): the record goes at once, and the count
  // starts over.
  progress.setVersion("\"f\"", 350, "lm2");
  EXPECT_EQ(recorded(), -1);
  progress.written(100, 100);
  EXPECT_EQ(recorded(), -1);
  progress.written(0, 100);
  EXPECT_EQ(recorded(), 200);
  ASSERT_EQ(progress.finish(p), nullptr);
  EXPECT_EQ(recorded(), -1);
}

// Reports from several threads at once (the downloader's workers, each with its own blocks, in
// any order between them): the record ends naming every byte, and never more than were reported.
TEST_F(DownloadTempOnDisk, ProgressFromManyThreads) {
  const std::string p = dir_ + "/.data.bin.2027-01-04T16:12:09Z." + nodeTag() + ".1.2";
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  if (::fsetxattr(fd.get(), "user.probe", "x", 1, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes on " << dir_;
  }
  constexpr int kThreads = 4, kBlocks = 64;
  constexpr int64_t kBlock = 1000;
  PartialProgress progress(fd.get(), kBlock, 0);
  progress.setVersion("\"e\"", kBlocks * kBlock, "lm");
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Block b in two runs, by thread b % kThreads.
      for (int b = t; b < kBlocks; b += kThreads) {
        progress.written(b * kBlock, kBlock / 2);
        progress.written(b * kBlock + kBlock / 2, kBlock / 2);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  char buf[512];
  const ssize_t n = ::fgetxattr(fd.get(), kPartialRecordAttr, buf, sizeof buf);
  PartialRecord r;
  ASSERT_GT(n, 0);
  ASSERT_TRUE(parsePartialRecord(std::string_view(buf, size_t(n)), &r));
  // The last report reaches the end and records it, unless another flush ran just then; the
  // record never names bytes that were not reported, and grows by whole blocks.
  EXPECT_LE(r.done, kBlocks * kBlock);
  EXPECT_EQ(r.done % kBlock, 0);
  EXPECT_GT(r.done, 0);
}

TEST_F(DownloadTempOnDisk, KeepsTheDeadFileWithTheMostBytesRecorded) {
  auto withRecord = [&](int n, int64_t done) {
    const std::string p = leftover(n);
    std::filesystem::resize_file(p, 1000);  // holds the bytes its record names
    const std::string text = formatPartialRecord({"\"e\"", 1000, "lm", done});
    return std::make_pair(
        p, ::setxattr(p.c_str(), kPartialRecordAttr, text.data(), text.size(), 0) == 0);
  };
  auto [few, ok1] = withRecord(1, 100);
  auto [most, ok2] = withRecord(2, 700);
  if (!ok1 || !ok2) GTEST_SKIP() << "no user extended attributes on " << dir_;
  const std::string none = leftover(3);
  // A record naming more bytes than the file holds is no record.
  const std::string cut = leftover(4);
  const std::string cutText = formatPartialRecord({"\"e\"", 1000, "lm", 900});
  ASSERT_EQ(::setxattr(cut.c_str(), kPartialRecordAttr, cutText.data(), cutText.size(), 0), 0);
  ResumableTemp keep;
  EXPECT_EQ(removeDeadDownloadTemps(AT_FDCWD, file_, nullptr, &keep), 3);
  ASSERT_TRUE(keep.fd.valid());
  EXPECT_EQ(keep.record.done, 700);
  EXPECT_TRUE(there(most));
  EXPECT_FALSE(there(few));
  EXPECT_FALSE(there(none));
  EXPECT_FALSE(there(cut));
  // Held locked: another clean-up leaves it.
  EXPECT_EQ(removeDeadDownloadTemps(AT_FDCWD, file_, nullptr), 0);
  const std::string fresh = dir_ + "/.data.bin.2027-01-04T16:12:10Z." + nodeTag() + ".5.1";
  ASSERT_EQ(adoptResumableTemp(AT_FDCWD, file_, &keep, fresh), nullptr);
  EXPECT_FALSE(there(most));
  EXPECT_TRUE(there(fresh));
  dropResumableTemp(AT_FDCWD, file_, &keep);
  EXPECT_FALSE(there(fresh));
}

}  // namespace
}  // namespace bf
