// "downloadall" on both stores with the stand-in helpers: a bucket with nested directories listed
// by the program itself, a caller's list file with offset and length fields, metadata only with
// owner and permission bits, the failed-list file, reserved directories, names that would leave
// the fileset, links planted where files are created, the request server, and requests that
// cannot start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/stores/downloadall_fixture.h"
#include "tests/integration/support/server_process.h"

namespace bf::itest {
namespace {

using namespace std::string_literals;

using DownloadAll = DownloadAllFixture<StoreParamTest>;

// The whole bucket: nested directories created from the top down before their files, reserved
// directories skipped, the progress output and its final lines, the temporary list removed.
TEST_P(DownloadAll, WholeBucketWithNestedDirectories) {
  const std::string deep = patternBytes(300000, 1);
  put("top.txt", "top");
  put("a/x.txt", "ax");
  put("a/b/c/deep.bin", deep);
  put(".zel/meta-object", "m");
  put(".snapshots/s1/old", "old");
  put("100%/name", "pct");
  put("sp ace/f", "blank");

  RunOutput r = download({"-failed-list", "-download-threads", "4"});
  ASSERT_EQ(r.status, 0) << r.describe();

  EXPECT_EQ(readFile(cache("top.txt")), "top");
  EXPECT_EQ(readFile(cache("a/x.txt")), "ax");
  EXPECT_EQ(readFile(cache("a/b/c/deep.bin")), deep);
  EXPECT_EQ(readFile(cache("100%/name")), "pct");   // the list's "%25" decoded
  EXPECT_EQ(readFile(cache("sp ace/f")), "blank");  // a whole line of the own list is one name
  EXPECT_FALSE(present(cache("sp")));
  EXPECT_FALSE(present(cache(".zel")));
  EXPECT_FALSE(present(cache(".snapshots")));

  // Parents are created before what lies in them.
  std::vector<std::string> helper = helperLines();
  // The helper names an entry by its parent (-P) and its name (-K).
  auto firstMention = [&](const std::string& rel) {
    const size_t slash = rel.rfind('/');
    const std::string words =
        "\"-P\" \"" + cache(rel.substr(0, slash)) + "\" \"-K\" \"" + rel.substr(slash + 1) + "\"";
    for (size_t i = 0; i < helper.size(); ++i) {
      if (helper[i].find(words) != std::string::npos) return i;
    }
    ADD_FAILURE() << "no helper line with " << words;
    return helper.size();
  };
  EXPECT_LT(firstMention("a/b"), firstMention("a/b/c"));
  EXPECT_LT(firstMention("a/b/c"), firstMention("a/b/c/deep.bin"));

  EXPECT_EQ(r.out.find("           Queued          (Total)"), 0u) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "progress to a pipe ends in line feeds";
  ASSERT_GE(r.out.size(), strlen(kDone));
  EXPECT_EQ(r.out.substr(r.out.size() - strlen(kDone)), kDone) << r.out;
  EXPECT_EQ(failedListOf(r.out), "") << "no failures: the failed-list file is removed";
  // 5 files processed of 7 lines, none failed or cached, and the bytes of the files.
  EXPECT_TRUE(contains(r.out, progressLine(5, 7, 0, 0, 300013) + kDone)) << r.out;
}

// A caller's list file: offset and length fields (rounded to 4 MiB blocks), full paths, the
// file stays in place.
TEST_P(DownloadAll, CallersListWithRanges) {
  constexpr size_t kMiB = 1024 * 1024;
  const std::string big = patternBytes(10 * kMiB, 2);
  put("big", big);
  put("d/whole", "whole object");
  const std::string list = dir_.write("list.txt", "5M 1M big\n" + cache("d/whole") + "\n");

  RunOutput r = download({"-list-file", list, "-blocksize-kib", "1024"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(present(list));
  EXPECT_EQ(readFile(cache("d/whole")), "whole object");
  // Only the range 4 MiB to 8 MiB was transferred; the rest of the entry stays a hole.
  EXPECT_EQ(bytesAt(cache("big"), 4 * kMiB, 4 * kMiB), big.substr(4 * kMiB, 4 * kMiB));
  EXPECT_EQ(bytesAt(cache("big"), 0, 16), std::string(16, '\0'));
  EXPECT_EQ(bytesAt(cache("big"), 8 * kMiB, 16), std::string(16, '\0'));
}

// Metadata only, with -P (the object's metadata applied) and without (a plain lookup), and the
// owner and permission bits: entries exist with the object's size but no data; gid changes
// alone when uid is 0; the permission bits reach directories too.
TEST_P(DownloadAll, MetadataOnlyWithOwnerAndMode) {
  const std::string body = patternBytes(5000, 3) + "end";
  put("m/file", body);
  const std::string list = dir_.write("list.txt", "m/file\n");
  for (bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "-P" : "lookup");
    std::vector<std::string> extra = {"-list-file", list,  "-metadata-only", "-uid", "0",
                                      "-gid",       "100", "-perm",          "0750"};
    if (prefetch) extra.push_back("-P");
    RunOutput r = download(extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    struct stat st {};
    ASSERT_EQ(::stat(cache("m/file").c_str(), &st), 0) << r.describe();
    EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));
    EXPECT_EQ(bytesAt(cache("m/file"), 4990, 13), std::string(13, '\0')) << "no data moved";
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(cache("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, 100u);
    std::filesystem::remove_all(cache("m"));
  }
}

// Entries that fail are counted and listed; names with ".." elements, full paths outside the
// fileset, a NUL byte (which would end the path early) and paths through a link never create
// anything outside it; reserved directories are skipped.
TEST_P(DownloadAll, FailedAndRefusedEntries) {
  put("ok", "fine");
  const std::string outside = dir_.file("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), cache("lnk").c_str()), 0);
  const std::vector<std::string> bad = {"../escape",   "a/../../escape2", outside + "/abs",
                                        "lnk/through", "ok\0name"s,       "no-such-object"};
  std::string text;
  for (const std::string& b : bad) text += b + "\n";
  text += "ok\n.pconflicts/x\n.ptrash/x\n..\n";
  const std::string list = dir_.write("list.txt", text);

  RunOutput r = download({"-list-file", list, "-failed-list", "-v", "-vm", "1"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cache("ok")), "fine");
  EXPECT_EQ(entriesOf(fset()), (std::vector<std::string>{"lnk", "ok"}));
  EXPECT_TRUE(contains(r.err, "\"ok\\x00name\" does not name an entry inside " + fset())) << r.err;
  EXPECT_FALSE(present(dir_.file("escape")));
  EXPECT_FALSE(present(dir_.file("escape2")));
  EXPECT_FALSE(present(outside + "/abs"));
  EXPECT_FALSE(present(outside + "/through"));
  EXPECT_FALSE(present(cache(".pconflicts")));
  EXPECT_FALSE(present(cache(".ptrash")));

  const std::string failed = failedListOf(r.out);
  ASSERT_NE(failed, "") << r.out;
  std::vector<std::string> got = fileLines(failed);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {cache("../escape"), cache("a/../../escape2"),
                                   outside + "/abs",   cache("lnk/through"),
                                   cache("ok\0name"s), cache("no-such-object")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A tab, a carriage return at the end and a line feed are legal in object and file names: the
// program's own listing brings each object in under exactly its name (the one without the
// carriage return stays apart), and so does a caller's list for a name with a tab. A failed
// entry is written to the failed list in the list files' percent form, one line each.
TEST_P(DownloadAll, NamesWithTabCarriageReturnOrLineFeedAreExact) {
  put("tab\tname", "tab");
  put("cr-end\r", "carriage return");
  put("cr-end", "plain");
  put("lf\nname", "line feed");
  put("in\nthe%way/x", "never");
  dir_.write("fset/in\nthe%way", "a file where the object's directory would go");

  RunOutput r = download({"-failed-list"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cache("tab\tname")), "tab");
  EXPECT_EQ(readFile(cache("cr-end\r")), "carriage return");
  EXPECT_EQ(readFile(cache("cr-end")), "plain");
  EXPECT_EQ(readFile(cache("lf\nname")), "line feed");
  const std::string failed = failedListOf(r.out);
  ASSERT_NE(failed, "") << r.out;
  EXPECT_EQ(readFile(failed), cache("in%0Athe%25way/x") + "\n");

  std::filesystem::remove(cache("tab\tname"));
  std::filesystem::remove(cache("cr-end"));
  const std::string list = dir_.write("list.txt", "tab\tname\r\ncr-end\r\n");
  r = download({"-list-file", list});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cache("tab\tname")), "tab");
  EXPECT_EQ(readFile(cache("cr-end")), "plain") << "a caller's list may end its lines in CR LF";
}

// A link planted at the failed-list file's name is never followed: the file it points at stays
// as it was, and the list goes to a name of the run's own (a random part before ".list.txt").
TEST_P(DownloadAll, PlantedLinkAtFailedListName) {
  const std::string victim = dir_.write("victim", "keep me");
  failedName_.hold();  // no other run of this machine meets the planted links
  std::vector<std::string> planted;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (int64_t t = now; t < now + 20; ++t) {
    std::string name = "/tmp/download.failed." + std::to_string(t) + ".list.txt";
    if (::symlink(victim.c_str(), name.c_str()) == 0) planted.push_back(name);
  }
  const std::string list = dir_.write("list.txt", "no-such-object\n");
  RunOutput r = download({"-list-file", list, "-failed-list", "-v", "-vm", "1"});
  for (const std::string& p : planted) std::remove(p.c_str());
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_EQ(r.err.find("Unable to create failed file list"), std::string::npos) << r.describe();
  const std::string failed = failedListOf(r.out);
  ASSERT_NE(failed, "") << r.describe();
  EXPECT_EQ(std::find(planted.begin(), planted.end(), failed), planted.end()) << failed;
  EXPECT_EQ(failed.rfind("/tmp/download.failed.", 0), 0u) << failed;
  EXPECT_EQ(failed.substr(failed.size() - 9), ".list.txt") << failed;
  EXPECT_EQ(fileLines(failed), std::vector<std::string>{cache("no-such-object")});
}

// In the request server the answer stream holds only the answer: the progress and final lines
// go elsewhere; every entry is complete when the answer comes, from a caller's list with four
// workers and from the program's own listing with two.
TEST_P(DownloadAll, ServerAnswerStreamHoldsOnlyTheAnswer) {
  std::string text;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "s/" + std::to_string(i % 3) + "/f" + std::to_string(i);
    put(key, patternBytes(3000 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
    text += key + "\n";
  }
  const std::string list = dir_.write("list.txt", text);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"a caller's list", {"-list-file", list, "-download-threads", "4"}},
      {"the own listing", {"-download-threads", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache("s"));
    std::vector<std::string> extra = {"-fset-path", fset()};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOptions o;
    o.stdinData = requestLine("r1", args("downloadall", extra)) + "\n";
    RunOutput r = run({"-daemon"}, {}, o);
    EXPECT_EQ(r.out, "r1:0\n") << r.describe();
    EXPECT_TRUE(contains(r.err, "Download command completed")) << r.describe();
    for (int i = 0; i < 30; ++i) {
      const std::string key = "s/" + std::to_string(i % 3) + "/f" + std::to_string(i);
      EXPECT_EQ(readFile(cache(key)),
                patternBytes(3000 + static_cast<size_t>(i), static_cast<uint32_t>(i)))
          << key;
    }
  }
}

// Failures of the request itself: a list file that is missing, a bucket that does not exist
// (S3 reports the latter as a missing object, Azure as an unclassified failure).
TEST_P(DownloadAll, RequestFailures) {
  RunOutput r = download({"-list-file", dir_.file("missing.txt")});
  EXPECT_EQ(r.status, 235) << r.describe();

  r = download({}, bucket_ + "-none");
  EXPECT_EQ(r.status, store().az ? 235 : 136) << r.describe();
  EXPECT_EQ(r.out, "Failed to start the download operation, please check COS connectivity.\n");
}

// Helpers that run the stand-ins and then, once, on the first entry-creation run whose words
// contain `trigger`, swap the fileset directory c0 for a link to `outside`: a directory of the
// fileset turned into a link out of it at a moment the test chooses, between the entry's lookup
// and its download.
std::string swappingHelpers(const TempDir& dir, const std::string& fset, const std::string& outside,
                            const std::string& trigger) {
  const std::string real = helpersDir();
  const std::string nodeforge =
      dir.write("hooked/nodeforge",
                "#!/bin/sh\n'" + real + "/nodeforge' \"$@\"\nrc=$?\ncase \"$*\" in\n*'" + trigger +
                    "'*)\n  if mkdir '" + dir.file("swapped") + "' 2>/dev/null; then\n    mv '" +
                    fset + "/c0' '" + fset + "/c0.moved' && ln -s '" + outside + "' '" + fset +
                    "/c0'\n  fi;;\nesac\nexit $rc\n");
  const std::string tagforge =
      dir.write("hooked/tagforge", "#!/bin/sh\nexec '" + real + "/tagforge' \"$@\"\n");
  ::chmod(nodeforge.c_str(), 0755);
  ::chmod(tagforge.c_str(), 0755);
  return dir.file("hooked");
}

// A directory of the fileset swapped for a link to a directory outside while the run goes on
// (right after the helper made the entry c0/x, before its data came and, with -P, before the
// object's owner, mode and times were applied to it): nothing is written outside, the file
// outside at the place c0/x would reach keeps its owner, mode and times, c0/x and the entry
// after it under c0 are counted failed and listed, and the request still ends with status 0.
// With a lookup and with the metadata application (-P).
TEST_P(DownloadAll, DirectorySwappedForALinkDuringTheRun) {
  put("c0/x", "object x",
      {"zel-uid=1234", "zel-gid=2345", "zel-mode=" + std::to_string(S_IFREG | 0644),
       "zel-atime=2023-05-06T07:08:09Z", "zel-mtime=2023-05-06T07:08:09Z"});
  put("c0/y", "object y");
  put("top", "top");
  const std::string outside = dir_.file("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string victim = dir_.write("outside/x", "keep me");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(victim.c_str(), &before), 0);
  // One worker (three lines), so that c0/x comes before c0/y.
  const std::string list = dir_.write("list.txt", "c0/x\nc0/y\ntop\n");
  for (bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "-P" : "lookup");
    std::filesystem::remove_all(fset());
    ASSERT_EQ(::mkdir(fset().c_str(), 0755), 0);
    std::filesystem::remove_all(dir_.file("swapped"));
    helperDir_ = swappingHelpers(dir_, fset(), outside, "/c0 -K x");
    std::vector<std::string> extra = {"-list-file", list, "-failed-list", "-v", "-vm", "1"};
    if (prefetch) extra.push_back("-P");
    RunOutput r = download(extra);
    helperDir_.clear();
    ASSERT_EQ(r.status, 0) << r.describe();
    ASSERT_TRUE(present(dir_.file("swapped"))) << "the helper hook never ran\n" << r.describe();
    EXPECT_EQ(entriesOf(outside), std::vector<std::string>{"x"}) << r.describe();
    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(readFile(cache("top")), "top");
    EXPECT_TRUE(contains(r.err, cache("c0") + " changed while its entries were made")) << r.err;
    const std::string failed = failedListOf(r.out);
    ASSERT_NE(failed, "") << r.out;
    EXPECT_EQ(fileLines(failed), (std::vector<std::string>{cache("c0/x"), cache("c0/y")}));
    EXPECT_TRUE(contains(r.out, progressLine(1, 3, 2, 0, 3))) << r.out;
  }
  // Read last: reading may change the access time compared above.
  EXPECT_EQ(readFile(victim), "keep me");
}

// Eight workers (64 lines, the fewest that keep eight) whose entries share missing parents: every
// file arrives whole, and the helper is asked once per directory, however many workers needed it at
// the same moment.
TEST_P(DownloadAll, EightWorkersShareMissingParents) {
  constexpr int kLines = 64;
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    const std::string key = "p/q/r" + std::to_string(i % 4) + "/f" + std::to_string(i);
    put(key, patternBytes(1000 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
    text += key + "\n";
  }
  const std::string list = dir_.write("list.txt", text);
  RunOutput r = download({"-list-file", list, "-download-threads", "8", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Object-list download: threads 8 total 64")) << r.err;
  for (int i = 0; i < kLines; ++i) {
    const std::string key = "p/q/r" + std::to_string(i % 4) + "/f" + std::to_string(i);
    EXPECT_EQ(readFile(cache(key)),
              patternBytes(1000 + static_cast<size_t>(i), static_cast<uint32_t>(i)))
        << key;
  }
  const std::vector<std::string> lines = helperLines();
  for (const char* dir : {"p", "p/q", "p/q/r0", "p/q/r1", "p/q/r2", "p/q/r3"}) {
    const std::string rel = dir;
    const size_t slash = rel.rfind('/');
    const std::string up = slash == std::string::npos ? fset() : cache(rel.substr(0, slash));
    const std::string words = "\"-P\" \"" + up + "\" \"-K\" \"" + rel.substr(slash + 1) + "\"";
    const auto n = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return contains(l, "\"-d\"") && contains(l, words);
    });
    EXPECT_EQ(n, 1) << dir;
  }
  EXPECT_TRUE(contains(
      r.out, progressLine(kLines, kLines, 0, 0, kLines * 1000 + (kLines - 1) * kLines / 2) + kDone))
      << r.out;
}

// -bprefix and -prefix: only the objects under both are listed, each lands at its name without
// the bucket prefix, and the lookups ask for the name with it.
TEST_P(DownloadAll, PrefixAndBucketPrefix) {
  put("bp/in/a", "a");
  put("bp/in/b/c", "bc");
  put("bp/out/z", "z");
  put("in/k", "not under the bucket prefix");
  RunOutput r = download({"-bprefix", "bp", "-prefix", "in", "-failed-list"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cache("in/a")), "a");
  EXPECT_EQ(readFile(cache("in/b/c")), "bc");
  EXPECT_FALSE(present(cache("out")));
  EXPECT_FALSE(present(cache("in/k")));
  EXPECT_FALSE(present(cache("bp")));
  EXPECT_EQ(failedListOf(r.out), "") << r.out;
  EXPECT_TRUE(contains(r.out, progressLine(2, 2, 0, 0, 3) + kDone)) << r.out;
}

// A fileset path given with a trailing "/" and with "%20" for a blank reaches the same
// directory.
TEST_P(DownloadAll, FilesetPathForms) {
  put("d/f", "data");
  const std::string blank = dir_.file("fs et");
  ASSERT_EQ(::mkdir(blank.c_str(), 0755), 0);
  const std::string list = dir_.write("list.txt", "d/f\n");
  struct Case {
    std::string given;
    std::string dir;
  } cases[] = {
      {fset() + "/", fset()},
      {dir_.file("fs%20et"), blank},
      {dir_.file("fs%20et/"), blank},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.given);
    std::filesystem::remove_all(k.dir + "/d");
    RunOutput r = run(args("downloadall", {"-fset-path", k.given, "-list-file", list}));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(k.dir + "/d/f"), "data");
  }
}

// A list entry that is itself a link to a file outside the fileset: the file it points at
// keeps its bytes. (The stand-in helper replaces the link with the file entry, which then
// receives the data; a link still there at the write would fail the entry.)
TEST_P(DownloadAll, ListEntryThatIsALinkOut) {
  put("lnk", "object bytes");
  const std::string victim = dir_.write("victim", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), cache("lnk").c_str()), 0);
  const std::string list = dir_.write("list.txt", "lnk\n");
  for (bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "-P" : "lookup");
    std::vector<std::string> extra = {"-list-file", list, "-failed-list"};
    if (prefetch) extra.push_back("-P");
    RunOutput r = download(extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat(cache("lnk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(cache("lnk")), "object bytes");
    EXPECT_EQ(failedListOf(r.out), "") << r.out;
    ASSERT_EQ(::unlink(cache("lnk").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), cache("lnk").c_str()), 0);
  }
}

// A line whose download keeps failing the inode check is tried a bounded number of times (once
// and three more), then counted failed; the next line still runs.
TEST_P(DownloadAll, RetriesOfOneLineAreBounded) {
  put("f", "data");
  put("g", "more");
  const std::string list = dir_.write("list.txt", "f\ng\n");
  RunOutput r = download({"-list-file", list, "-O", "1", "-v", "-vm", "1"});
  ASSERT_EQ(r.status, 0) << r.describe();
  size_t tries = 0;
  for (size_t at = r.err.find("Download failed for " + cache("f") + " "); at != std::string::npos;
       at = r.err.find("Download failed for " + cache("f") + " ", at + 1)) {
    ++tries;
  }
  EXPECT_EQ(tries, 4u) << r.err;
  EXPECT_TRUE(contains(r.out, progressLine(0, 2, 2, 0, 0) + kDone)) << r.out;
}

// The temporary lists that killed downloads left in /var/krov/tmp go at the next download that
// makes its own list; a list a live download holds (its lock), a young one, other names and a
// link stay.
TEST_P(DownloadAll, ListsOfDeadDownloadsAreRemoved) {
  put("f", "data");
  const std::string tmp = "/var/krov/tmp";
  std::filesystem::create_directories(tmp);
  struct Leftover {
    const char* name;
    bool old;
    bool locked;
    bool removed;
  };
  const Leftover cases[] = {
      {"downloadall.1000.list.txt", true, false, true},        // a dead download's
      {"downloadall.1000.3.list.txt", true, false, true},      // with the same-second counter
      {"downloadall.1001.list.txt", true, true, false},        // a live download's
      {"downloadall.1002.list.txt", false, false, false},      // just made: its lock may follow
      {"downloadall.1003.list.txt.keep", true, false, false},  // not a list name
      {"downloadall.x.list.txt", true, false, false},
  };
  std::vector<UniqueFd> locks;
  for (const Leftover& l : cases) {
    const std::string path = tmp + "/" + l.name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << path;
    if (l.old) {
      const timespec times[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
    if (l.locked) {
      ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
      locks.push_back(std::move(fd));
    }
  }
  // A link of the list form is neither followed nor removed.
  const std::string victim = dir_.write("victim", "keep");
  const std::string link = tmp + "/downloadall.1004.list.txt";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  RunOutput r = download({});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cache("f")), "data");
  for (const Leftover& l : cases) {
    const std::string path = tmp + "/" + l.name;
    EXPECT_EQ(!present(path), l.removed) << l.name;
    ::unlink(path.c_str());
  }
  EXPECT_TRUE(present(link));
  EXPECT_EQ(readFile(victim), "keep");
  ::unlink(link.c_str());
}

BF_INSTANTIATE_ON_BOTH_STORES(DownloadAll);

}  // namespace
}  // namespace bf::itest
