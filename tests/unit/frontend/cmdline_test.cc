#include "src/frontend/cmdline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_info.h"
#include "src/errors/transfer_error.h"
#include "src/request/operations.h"
#include "tests/support/scoped_env.h"

namespace bf {
namespace {

using Args = std::vector<std::string>;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The option list of the real option set, written by hand ("Usage of blobferry:" + entries).
std::string usageFixture() {
  const char* src = std::getenv("BF_SOURCE_DIR");
  std::string dir = src ? src : ".";
  std::string text = readFile(dir + "/tests/unit/frontend/testdata/usage.txt");
  EXPECT_FALSE(text.empty()) << "fixture not found under " << dir;
  return text;
}

// A fresh record as the request runner builds it.
config freshConfig() {
  config c{};
  c.maxRetries = 3;
  c.elogInfo = std::make_shared<ErrorLogInfo>();
  c.elogInfo->ReqIdStr = "0";
  c.keyInfo = std::make_shared<keyinfo>();
  return c;
}

struct Result {
  Err err;
  std::string out;
  config c;
};

Result run(const Args& args) {
  Result r{nullptr, "", freshConfig()};
  r.err = parseCmdLine(args, r.c, [&](const std::string& t) { r.out += t; });
  return r;
}

// Endpoint, bucket and keys: what every store operation needs.
Args withBase(const Args& rest) {
  Args a = {"-e", "http://127.0.0.1:8000", "-b", "bkt", "-a", "AK", "-s", "SK"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// "" when err is null, else the message of the nonBrevError (checked to be a refusal).
std::string refusal(const Err& err) {
  if (!err) return "";
  auto* nb = dynamic_cast<const nonBrevError*>(err.get());
  if (!nb) return "not a nonBrevError: " + err->text();
  EXPECT_EQ(nb->ExitCode(), 156);
  EXPECT_TRUE(nb->IsCritical());
  return nb->msg();
}

TEST(ParseCmdLineTest, ChecksRunInOrderWithTheirMessages) {
  struct Case {
    Args args;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      // 1. Empty list.
      {{}, "Empty command line!"},
      // 5, 6. Positional arguments and the operation word.
      {{"-e", "x"}, "Operation is not specified!"},
      {{"download", "upload"}, "Operation is not specified!"},
      {withBase({"list", "-o", "k"}), "Operation is not specified!"},
      {{"fetch"}, "Unsupported operation!"},
      {{"Download"}, "Unsupported operation!"},
      {{"-daemon"}, "Parsing the command line failed!"},
      // 10. -m comes before the endpoint check.
      {{"-m", "2018-11-14T23:07:14Z", "list"}, "Time (-m) is valid only for download operation!"},
      {withBase({"-p", "f", "-o", "k", "-m", "yesterday", "download"}),
       "Could not parse time in -m argument!"},
      {withBase({"-p", "f", "-o", "k", "-m", "2018-11-14 23:07:14Z", "download"}),
       "Could not parse time in -m argument!"},
      {withBase({"-p", "f", "-o", "k", "-m", "2018-11-14T23:07:14Z", "download"}), ""},
      // 12. Endpoint and bucket.
      {{"download"}, "Endpoint or bucket are missing!"},
      {{"-e", "x", "-a", "a", "-s", "s", "download"}, "Endpoint or bucket are missing!"},
      {{"-b", "b", "download"}, "Endpoint or bucket are missing!"},
      // 13. Keys, unless they come from standard input.
      {{"-e", "x", "-b", "b", "-a", "a", "download"}, "Accesskey (-a) or secret (-s) are missing!"},
      {{"-e", "x", "-b", "b", "-s", "s", "download"}, "Accesskey (-a) or secret (-s) are missing!"},
      {{"-e", "x", "-b", "b", "-interactive", "download"}, "File name is not specified!"},
      // 14. File path.
      {withBase({"-o", "k", "download"}), "File name is not specified!"},
      {withBase({"-o", "k", "listv2"}), "File name is not specified!"},
      {withBase({"delete"}), "Object name is not specified!"},
      {withBase({"bcreate"}), ""},
      {withBase({"bdelete"}), ""},
      {withBase({"blookup"}), ""},
      {withBase({"downloadall"}), ""},
      {withBase({"-o", "k", "-to", "t", "rename"}), ""},
      {withBase({"-o", "k", "delete"}), ""},
      // 15. Object name.
      {withBase({"-p", "f", "-o", "k", "list"}),
       "Object name is specified for the operation that does not require it!"},
      {withBase({"-o", "k", "bcreate"}),
       "Object name is specified for the operation that does not require it!"},
      {withBase({"-p", "f", "list"}), ""},
      {withBase({"-p", "f", "listv2"}), ""},
      {withBase({"-o", "k", "downloadall"}), ""},
      {withBase({"-p", "f", "head"}), "Object name is not specified!"},
      {withBase({"-p", "f", "upload-attrs"}), "Object name is not specified!"},
      // 16. Prefix and delimiter.
      {withBase({"-p", "f", "-o", "k", "-prefix", "x", "download"}),
       "Prefix & delimiter options are only supported by listv2 operation!"},
      {withBase({"-p", "f", "-o", "k", "-delimiter", "/", "head"}),
       "Prefix & delimiter options are only supported by listv2 operation!"},
      {withBase({"-p", "f", "-prefix", "x", "-delimiter", "/", "listv2"}), ""},
      {withBase({
           "-prefix",
           "x",
           "list",
       }),
       "File name is not specified!"},
      {withBase({"-prefix", "x", "downloadall"}), ""},
      // 17. -D.
      {withBase({"-p", "f", "-o", "k", "-D", "download"}),
       "preferDirOverObj option supported only for lookup and listv2!"},
      {withBase({"-p", "f", "-o", "k", "-D", "lookupts"}), ""},
      {withBase({"-p", "f", "-D", "list"}), ""},
      // 18. -to.
      {withBase({"-o", "k", "rename"}),
       "Target object name has to be speficied for rename operation!"},
      {withBase({"-p", "f", "-o", "k", "-to", "t", "upload-attrs"}),
       "Target object name option (-to) are only supported by rename and copy operation!"},
      {withBase({"-p", "f", "-o", "k", "-to", "t", "download"}),
       "Target object name option (-to) are only supported by rename and copy operation!"},
      {withBase({"-p", "f", "-o", "k", "-to", "t", "copy"}), ""},
      {withBase({"-p", "f", "-o", "k", "copy"}),
       "Target object name has to be specified for copy operation!"},
      {withBase({"-p", "f", "-o", "k", "-to", "t", "replace"}), ""},
      // 19. -nodeforge.
      {withBase({"-p", "f", "-o", "k", "-nodeforge", "download"}),
       "-nodeforge option is valid only for head operation!"},
      {withBase({"-p", "f", "-o", "k", "-nodeforge", "head"}), ""},
      // 20. -rename.
      {withBase({"-p", "f", "-o", "k", "-rename", "upload"}),
       "-rename option is valid only for download operation!"},
      {withBase({"-p", "f", "-o", "k", "-rename", "download"}), ""},
      // 21. -tagforge.
      {withBase({"-o", "k", "-tagforge", "delete"}),
       "-tagforge option is valid only for download and upload operation!"},
      {withBase({"-p", "f", "-o", "k", "-tagforge", "getobjmetats"}),
       "-tagforge option is valid only for download and upload operation!"},
      {withBase({"-p", "f", "-o", "k", "-tagforge", "upload-attrs"}), ""},
      {withBase({"-p", "f", "-o", "k", "-tagforge", "showinfo"}), ""},
      {withBase({"-p", "f", "-o", "k", "-tagforge", "lookupts"}), ""},
      // 22. Offset and length of download and upload.
      {withBase({"-p", "f", "-o", "k", "-offset", "-1", "download"}),
       "-offset should not be negative!"},
      {withBase({"-p", "f", "-o", "k", "-length", "-1", "download"}),
       "-length should not be negative!"},
      {withBase({"-p", "f", "-o", "k", "-length=-2", "upload"}), "-length should not be negative!"},
      {withBase({"-p", "f", "-o", "k", "-offset", "-1", "-length", "-1", "head"}), ""},
      {withBase({"-p", "f", "-o", "k", "-length", "0", "download"}), ""},
      // 23. Block size.
      {withBase({"-p", "f", "-o", "k", "-blocksize-kib", "0", "head"}),
       "-blocksize-kib has to be positive!"},
      {withBase({"-p", "f", "-o", "k", "-blocksize-kib", "1", "head"}), ""},
      // 24. Mode.
      {withBase({"-p", "f", "-o", "k", "-mode", "chunky", "upload"}),
       "-mode not recognized, it has to be either 'full' or 'segmented'!"},
      {withBase({"-p", "f", "-o", "k", "-mode", "Full", "upload"}),
       "-mode not recognized, it has to be either 'full' or 'segmented'!"},
      {withBase({"-p", "f", "-o", "k", "-mode", "segmented", "upload"}), ""},
      // 26. File size.
      {withBase({"-p", "f", "-o", "k", "-file-size", "-1", "download"}),
       "-file-size has to be positive!"},
      {withBase({"-p", "f", "-o", "k", "-file-size", "0", "download"}), ""},
      // When several checks fail, the earliest one is reported.
      {{"-a", "a", "-o", "k", "list"}, "Endpoint or bucket are missing!"},
      {withBase({"-p", "f", "-o", "k", "-D", "-nodeforge", "-rename", "upload"}),
       "preferDirOverObj option supported only for lookup and listv2!"},
      {withBase({"-p", "f", "-o", "k", "-blocksize-kib", "0", "-mode", "x", "-file-size", "-1",
                 "download"}),
       "-blocksize-kib has to be positive!"},
      {withBase({"-p", "f", "-o", "k", "-mode", "x", "-file-size", "-1", "download"}),
       "-mode not recognized, it has to be either 'full' or 'segmented'!"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Result r = run(tc.args);
    EXPECT_EQ(refusal(r.err), tc.want);
    EXPECT_FALSE(isHelpRequested(r.err));
  }
}

TEST(ParseCmdLineTest, ParseErrorWrapsTheParserErrorAndPrintsTheOptionList) {
  const struct {
    Args args;
    std::string line;
  } cases[] = {
      {{"-daemon"}, "flag provided but not defined: -daemon"},
      {{"-e"}, "flag needs an argument: -e"},
      {{"-length", "ten", "download"}, "invalid value \"ten\" for flag -length: parse error"},
      {{"-obj-count", "-1", "downloadall"},
       "invalid value \"-1\" for flag -obj-count: parse error"},
      {{"-v=maybe", "download"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---e", "x"}, "bad flag syntax: ---e"},
  };
  const std::string usage = usageFixture();
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Result r = run(tc.args);
    ASSERT_EQ(refusal(r.err), "Parsing the command line failed!");
    ASSERT_NE(r.err->unwrap(), nullptr);
    EXPECT_EQ(r.err->unwrap()->text(), tc.line);
    EXPECT_EQ(r.out, tc.line + "\n" + usage);
  }
}

TEST(ParseCmdLineTest, HelpOptionPrintsTheWholeOptionList) {
  const std::string usage = usageFixture();
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-e", "x", "-help", "download"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Result r = run(args);
    EXPECT_TRUE(isHelpRequested(r.err));
    EXPECT_EQ(r.out, usage);
  }
}

TEST(ParseCmdLineTest, HelpAndVersionOperationsPrintTheirTextsWithoutOtherOptions) {
  const std::string usage = usageFixture();
  const std::string list = usage.substr(usage.find('\n') + 1);

  Result h = run({"help"});
  EXPECT_EQ(h.err, nullptr);
  EXPECT_EQ(h.c.operation, kOpHelp);
  EXPECT_EQ(h.out,
            "Usage: blobferry [options] <operation>\n" + list +
                "  Supported operations: help, upload, rename, replace, copy, download, delete, "
                "listv2, list, bcreate, bdelete, lookupts, getobjmetats, showinfo, upload-attrs, "
                "blookup\n");

  Result v = run({"version"});
  EXPECT_EQ(v.err, nullptr);
  EXPECT_EQ(v.c.operation, kOpVersion);
  EXPECT_EQ(v.out,
            std::string("blobferry ") + gitVersion + " " + buildTime + " " + buildHost + "\n");

  // The operation's checks do not run for help and version.
  Result v2 = run({"-m", "soon", "-blocksize-kib", "0", "version"});
  EXPECT_EQ(v2.err, nullptr);
}

TEST(ParseCmdLineTest, ResetsEveryOptionToItsDefault) {
  config c = freshConfig();
  c.region = "old";
  c.dataLength = 5;
  c.partSizeKib = 1;
  c.mode = "segmented";
  c.ssl = true;
  c.objCount = 9;
  c.keyInfo->sessToken = "old token";
  c.elogInfo->VerboseMode = 7;
  std::string out;
  ASSERT_EQ(parseCmdLine(withBase({"-p", "f", "-o", "k", "download"}), c,
                         [&](const std::string& t) { out += t; }),
            nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(c.endPoint, "http://127.0.0.1:8000");
  EXPECT_EQ(c.bucketName, "bkt");
  EXPECT_EQ(c.keyInfo->accessKey, "AK");
  EXPECT_EQ(c.keyInfo->secretKey, "SK");
  EXPECT_EQ(c.keyInfo->sessToken, "");
  EXPECT_EQ(c.filePath, "f");
  EXPECT_EQ(c.objectName, "k");
  EXPECT_EQ(c.operation, kOpDownload);
  EXPECT_EQ(c.region, "us-east-1");
  EXPECT_FALSE(c.ssl);
  EXPECT_EQ(c.dataOffset, 0);
  EXPECT_EQ(c.dataLength, -1);
  EXPECT_EQ(c.partSizeKib, 8192);
  EXPECT_EQ(c.downloadConcurrency, 8);
  EXPECT_EQ(c.responseHeaderTimeout, 120);
  EXPECT_EQ(c.maxKeys, 1000);
  EXPECT_EQ(c.downloadThreads, 8);
  EXPECT_EQ(c.objCount, 0u);
  EXPECT_EQ(c.mode, "full");
  EXPECT_EQ(c.maxUploadParts, 10000);
  EXPECT_EQ(c.elogInfo->VerboseMode, 0);
  EXPECT_FALSE(c.elogInfo->VerboseFlag);
  EXPECT_FALSE(c.elogInfo->LogFileEnabled);
  EXPECT_EQ(c.maxRetries, 3);  // no option: left as the runner set it
  EXPECT_EQ(c.elogInfo->ReqIdStr, "0");
}

TEST(ParseCmdLineTest, FillsEveryOptionIntoItsField) {
  Result r = run({"-e",
                  "E",
                  "-b",
                  "B",
                  "-r",
                  "R",
                  "-S",
                  "-t",
                  "-vhb",
                  "-vm",
                  "1",
                  "-debugwriter",
                  "-a",
                  "A",
                  "-s",
                  "S",
                  "-K",
                  "K",
                  "-o",
                  "O",
                  "-p",
                  "P",
                  "-pmode",
                  "0x10",
                  "-offset",
                  "3",
                  "-length",
                  "4",
                  "-blocksize-kib",
                  "16",
                  "-internal-download-concurrency",
                  "2",
                  "-max-upload-parts",
                  "7",
                  "-acl",
                  "-P",
                  "-tagforge",
                  "-disable-large-attr",
                  "-rename",
                  "-blockuid",
                  "U",
                  "-E",
                  "etag",
                  "-rh-timeout",
                  "5",
                  "-gcs",
                  "-http-debug",
                  "-list-file",
                  "LF",
                  "-download-threads",
                  "3",
                  "-metadata-only",
                  "-I",
                  "11",
                  "-T",
                  "12",
                  "-setetag",
                  "-O",
                  "13",
                  "-R",
                  "14",
                  "-M",
                  "15",
                  "-max-keys",
                  "16",
                  "-fset-path",
                  "FS",
                  "-obj-count",
                  "17",
                  "-uid",
                  "18",
                  "-gid",
                  "19",
                  "-perm",
                  "0644",
                  "-failed-list",
                  "-file-size",
                  "20",
                  "download"});
  ASSERT_EQ(refusal(r.err), "");
  const config& c = r.c;
  EXPECT_EQ(c.region, "R");
  EXPECT_TRUE(c.ssl && c.disableSSLVerify && c.useVirtualHostBucket && c.acl && c.prefetchMeta &&
              c.tagforge && c.disableLargeAttr && c.rename && c.gcs && c.httpDebug &&
              c.metadataOnly && c.setetag && c.failedList);
  EXPECT_FALSE(c.az || c.interactive || c.nodeforge || c.preferDirOverObj || c.replace);
  EXPECT_EQ(c.elogInfo->VerboseMode, 1);
  EXPECT_TRUE(c.elogInfo->VerboseFlag);  // implied by -vm
  EXPECT_TRUE(c.elogInfo->DebugWriter);
  EXPECT_EQ(c.keyInfo->sessToken, "K");
  EXPECT_EQ(c.pMode, 16);
  EXPECT_EQ(c.dataOffset, 3);
  EXPECT_EQ(c.dataLength, 4);
  EXPECT_EQ(c.partSizeKib, 16);
  EXPECT_EQ(c.downloadConcurrency, 2);
  EXPECT_EQ(c.maxUploadParts, 7);
  EXPECT_EQ(c.blockUID, "U");
  EXPECT_EQ(c.eTag, "etag");
  EXPECT_EQ(c.responseHeaderTimeout, 5);
  EXPECT_EQ(c.listFile, "LF");
  EXPECT_EQ(c.downloadThreads, 3);
  EXPECT_EQ(c.parentInode, 11);
  EXPECT_EQ(c.fileTimeSec, 12);
  EXPECT_EQ(c.fileInode, 13);
  EXPECT_EQ(c.snapDirLen, 14);
  EXPECT_EQ(c.mappedDirLen, 15);
  EXPECT_EQ(c.maxKeys, 16);
  EXPECT_EQ(c.fsetPath, "FS");
  EXPECT_EQ(c.objCount, 17u);
  EXPECT_EQ(c.uid, 18);
  EXPECT_EQ(c.gid, 19);
  EXPECT_EQ(c.perm, 0644);
  EXPECT_EQ(c.fileSize, 20);
}

TEST(ParseCmdLineTest, DerivedSettings) {
  // Log file: -l alone means "logfile"; -logfile alone enables the file.
  Result l = run({"-l", "version"});
  EXPECT_TRUE(l.c.elogInfo->LogFileEnabled);
  EXPECT_EQ(l.c.elogInfo->Logfile, "logfile");
  Result lf = run({"-logfile", "/tmp/x.log", "version"});
  EXPECT_TRUE(lf.c.elogInfo->LogFileEnabled);
  EXPECT_EQ(lf.c.elogInfo->Logfile, "/tmp/x.log");
  Result none = run(withBase({"bcreate"}));
  EXPECT_FALSE(none.c.elogInfo->LogFileEnabled);
  EXPECT_EQ(none.c.elogInfo->Logfile, "");

  // -vm other than 0 turns verbose on.
  Result vm = run(withBase({"-vm", "2", "bcreate"}));
  EXPECT_TRUE(vm.c.elogInfo->VerboseFlag);
  EXPECT_FALSE(none.c.elogInfo->VerboseFlag);

  // Upload part limit: derived only when 0.
  EXPECT_EQ(run(withBase({"bcreate"})).c.maxUploadParts, 10000);
  EXPECT_EQ(run(withBase({"-az", "bcreate"})).c.maxUploadParts, 1);
  EXPECT_EQ(run(withBase({"-az", "-max-upload-parts", "4", "bcreate"})).c.maxUploadParts, 4);

  // Parsed -m.
  using namespace std::chrono;
  Result m = run(withBase({"-p", "f", "-o", "k", "-m", "2018-11-14T23:07:14+01:00", "download"}));
  ASSERT_EQ(refusal(m.err), "");
  EXPECT_EQ(m.c.ifModifiedSinceStr, "2018-11-14T23:07:14+01:00");
  EXPECT_EQ(m.c.ifModifiedSince,
            sys_days(year(2018) / 11 / 14) + hours(22) + minutes(7) + seconds(14));
  EXPECT_EQ(none.c.ifModifiedSince, system_clock::time_point{});
}

TEST(ParseCmdLineTest, BucketPrefixIsAddedAfterTheChecks) {
  const struct {
    Args args;
    std::string object;
    std::string target;
  } cases[] = {
      {withBase({"-bprefix", "p/", "-p", "f", "-o", "a", "download"}), "p/a", ""},
      {withBase({"-bprefix", "p/", "-p", "f", "list"}), "p/", ""},
      {withBase({"-bprefix", "p/", "-p", "f", "-o", "a", "-to", "b", "copy"}), "p/a", "p/b"},
      {withBase({"-bprefix", "p/", "-p", "f", "-o", "a", "replace"}), "p/a", ""},
      {withBase({"-p", "f", "-o", "a", "-to", "b", "copy"}), "a", "b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Result r = run(tc.args);
    ASSERT_EQ(refusal(r.err), "");
    EXPECT_EQ(r.c.objectName, tc.object);
    EXPECT_EQ(r.c.targetObjectName, tc.target);
  }
}

using testutil::ScopedEnv;

TEST(ParseCmdLineTest, MaxKeysFromTheEnvironmentReplacesOnly1000ForListings) {
  const struct {
    std::optional<std::string> env;
    Args args;
    int64_t want;
  } cases[] = {
      {"250", withBase({"-p", "f", "listv2"}), 250},
      {"250", withBase({"-p", "f", "-max-keys", "1000", "listv2"}), 250},
      {"250", withBase({"-p", "f", "-max-keys", "0x3e8", "list"}), 250},
      {"250", withBase({"-p", "f", "-max-keys", "999", "listv2"}), 999},
      {"-3", withBase({"-p", "f", "list"}), -3},
      {"250", withBase({"-p", "f", "-o", "k", "download"}), 1000},
      {"250", withBase({"downloadall"}), 1000},
      {"0x10", withBase({"-p", "f", "listv2"}), 1000},
      {"", withBase({"-p", "f", "listv2"}), 1000},
      {"12abc", withBase({"-p", "f", "listv2"}), 1000},
      {std::nullopt, withBase({"-p", "f", "listv2"}), 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.env.value_or("<unset>") + " " + ::testing::PrintToString(tc.args));
    ScopedEnv env("ZELCOS_MAXKEYS", tc.env);
    Result r = run(tc.args);
    ASSERT_EQ(refusal(r.err), "");
    EXPECT_EQ(r.c.maxKeys, tc.want);
  }
}

TEST(ParseCmdLineTest, ConfigurationLineNeverShowsTheKeys) {
  auto dir = std::filesystem::temp_directory_path() / ("bf_cmdline_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "req.log").string();
  Result r = run({"-logfile", log, "-v", "-e", "http://e", "-b", "bkt", "-a", "AKIDXQ7", "-s",
                  "SECRETXQ7", "-K", "TOKENXQ7", "-p", "f", "-o", "k", "download"});
  std::string text = readFile(log);
  std::filesystem::remove_all(dir);  // before any check can end the test
  ASSERT_EQ(refusal(r.err), "");
  EXPECT_NE(text.find("Configuration: &{bkt http://e us-east-1 "), std::string::npos) << text;
  EXPECT_EQ(text.find("AKIDXQ7"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRETXQ7"), std::string::npos) << text;
  EXPECT_EQ(text.find("TOKENXQ7"), std::string::npos) << text;
}

// Runs parseInputPipe on a pipe that holds `input` and is then closed.
Err pipeKeys(const std::string& input, config& c) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  Err err = parseInputPipe(c, fds[0]);
  ::close(fds[0]);
  return err;
}

TEST(ParseInputPipeTest, ReadsThreeTrimmedKeyLines) {
  const std::string longKey(5000, 'k');
  const struct {
    std::string input;
    std::string want;  // refusal message, "" for success
    std::string access, secret, token;
  } cases[] = {
      {"AK\nSK\nTOK\n", "", "AK", "SK", "TOK"},
      {"AK\nSK\nTOK\nnext request\n", "", "AK", "SK", "TOK"},
      {"  AK \t\n SK\r\n", "", "AK", "SK", ""},
      {"AK\nSK\n\n", "", "AK", "SK", ""},
      {"AK\nSK", "", "AK", "SK", ""},
      {"AK", "", "AK", "", ""},
      {"", "", "", "", ""},
      {"\r\nSK\n", "", "", "SK", ""},
      {" \nSK\n", "", "", "SK", ""},
      {longKey + "\nSK\n", "", longKey, "SK", ""},
      {"\n", "no accesskey was provided!", "", "", ""},
      {"\nSK\nTOK\n", "no accesskey was provided!", "", "", ""},
      {"AK\n\nTOK\n", "no secret was provided!", "AK", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.input.substr(0, 40)));
    config c = freshConfig();
    Err err = pipeKeys(tc.input, c);
    if (tc.want.empty()) {
      EXPECT_EQ(err, nullptr);
    } else {
      auto* nb = dynamic_cast<const nonBrevError*>(err.get());
      ASSERT_NE(nb, nullptr);
      EXPECT_EQ(nb->msg(), tc.want);
      EXPECT_EQ(nb->ExitCode(), 156);
      EXPECT_FALSE(nb->IsCritical());
      EXPECT_EQ(nb->unwrap(), nullptr);
    }
    EXPECT_EQ(c.keyInfo->accessKey, tc.access);
    EXPECT_EQ(c.keyInfo->secretKey, tc.secret);
    EXPECT_EQ(c.keyInfo->sessToken, tc.token);
  }
}

}  // namespace
}  // namespace bf
