// The built program in single-shot mode: texts, exit statuses and refusals that need no store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

// Options every request that passes the checks needs; the endpoint is never contacted. The
// secret is valid Base64 so that an Azure connection can be built before the refusal.
std::vector<std::string> withBasics(std::vector<std::string> tail) {
  std::vector<std::string> args = {
      "-e", "http://127.0.0.1:9/acct", "-b", "bkt", "-a", "ak", "-s", "c2VjcmV0"};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

TEST(Cli, HelpVersionAndOptionList) {
  RunOutput help = runBlobferry({"help"});
  EXPECT_EQ(help.status, 0) << help.describe();
  EXPECT_EQ(help.err.rfind("Usage: blobferry [options] <operation>\n", 0), 0u) << help.err;
  EXPECT_NE(help.err.find("  Supported operations: help, upload, rename, replace, copy, download,"),
            std::string::npos);

  RunOutput version = runBlobferry({"version"});
  EXPECT_EQ(version.status, 0) << version.describe();
  // cmdName, gitVersion, buildTime, buildHost separated by single blanks on one line.
  ASSERT_FALSE(version.err.empty());
  EXPECT_EQ(version.err.rfind("blobferry ", 0), 0u) << version.err;
  EXPECT_EQ(version.err.back(), '\n');
  EXPECT_EQ(std::count(version.err.begin(), version.err.end(), ' '), 3) << version.err;

  for (const char* opt : {"-h", "--help", "-help"}) {
    RunOutput h = runBlobferry({opt});
    EXPECT_EQ(h.status, 0) << opt << h.describe();
    EXPECT_EQ(h.err.rfind("Usage of blobferry:\n  -D\t", 0), 0u) << opt << h.err;
  }
}

struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;          // expected in the error line on standard error (with -v -vm 1)
  std::string stderrText = "";  // other text expected on standard error
};

TEST(Cli, RefusalsEndWithTheirStatus) {
  const StatusCase cases[] = {
      {"no arguments", {}, 156, ""},
      {"unknown operation", withBasics({"-p", "/x", "-o", "o", "frobnicate"}), 156,
       "Unsupported operation!"},
      {"operation before options", {"list", "-o", "k"}, 156, "Operation is not specified!"},
      // Parse errors print the parser's line; the log settings are not known yet.
      {"unknown option", {"-nope", "help"}, 156, "", "flag provided but not defined: -nope\n"},
      {"-daemon with one descriptor is an unknown option",
       {"-daemon", "3"},
       156,
       "",
       "flag provided but not defined: -daemon\n"},
      {"azure list", withBasics({"-az", "-p", "/x", "list"}), 156, "List op is not supprted!"},
      {"azure replace", withBasics({"-az", "-p", "/x", "-o", "o", "replace"}), 156,
       "Replace op is not supprted!"},
      {"segmented download", withBasics({"-mode", "segmented", "-p", "/x", "-o", "o", "download"}),
       156, "Chunky mode is not supported!"},
      {"segmented upload", withBasics({"-mode", "segmented", "-p", "/x", "-o", "o", "upload"}), 156,
       "Chunky mode is not supported!"},
      {"azure segmented download",
       withBasics({"-az", "-mode", "segmented", "-p", "/x", "-o", "o", "download"}), 156,
       "Chunky mode is not supported!"},
      // Refused before any request: the endpoint is never contacted, so the object stays.
      {"rename onto its own name", withBasics({"-p", "/x/a", "-o", "a", "-to", "a", "rename"}), 156,
       "Target object name a is the object's own name!"},
      {"azure rename onto its own name",
       withBasics({"-az", "-p", "/x/a", "-o", "a", "-to", "a", "rename"}), 156,
       "Target object name a is the object's own name!"},
      {"segmented rename onto its own name",
       withBasics({"-mode", "segmented", "-p", "/x/a", "-o", "a", "-to", "a", "rename"}), 156,
       "Target object name a is the object's own name!"},
      {"rename onto its own name under a bucket prefix",
       withBasics({"-bprefix", "p/", "-p", "/x/a", "-o", "a", "-to", "a", "rename"}), 156,
       "Target object name p/a is the object's own name!"},
      {"replace onto its own name",
       withBasics({"-p", "/x/a", "-o", "a/b", "-to", "a/b", "replace"}), 156,
       "Target object name a/b is the object's own name!"},
      {"copy onto its own name", withBasics({"-p", "/x/a", "-o", "a", "-to", "a", "copy"}), 156,
       "Target object name a is the object's own name!"},
      {"copy without a target", withBasics({"-p", "/x/a", "-o", "a", "copy"}), 156,
       "Target object name has to be specified for copy operation!"},
      {"copy to an empty target", withBasics({"-p", "/x/a", "-o", "a", "-to", "", "copy"}), 156,
       "Target object name has to be specified for copy operation!"},
      {"delete under .zel/", withBasics({"-p", "/x/doc", "-o", ".zel/col/doc", "delete"}), 156,
       "Object name .zel/col/doc lies under .zel/, which holds the metadata objects!"},
      {"azure upload under .zel/", withBasics({"-az", "-p", "/x/doc", "-o", ".zel/d", "upload"}),
       156, "Object name .zel/d lies under .zel/, which holds the metadata objects!"},
      {"download under .zel/", withBasics({"-p", "/x/doc", "-o", ".zel/d", "download"}), 156,
       "Object name .zel/d lies under .zel/, which holds the metadata objects!"},
      {"copy to a name longer than the stores allow",
       withBasics({"-p", "/x/a", "-o", "a", "-to", std::string(1025, 'k'), "copy"}), 156,
       "Object name of 1025 bytes is longer than the 1024 that the stores allow!"},
      {"upload of a name of the longest length passes the name checks",
       withBasics({"-p", "/nonexistent/a", "-o", std::string(1024, 'k'), "upload"}), 2, "",
       "upload: lstat failed: lstat /nonexistent/a: no such file or directory"},
      {"block size beyond 64-bit bytes",
       withBasics({"-blocksize-kib", "9007199254740992", "-p", "/x/a", "-o", "a", "upload"}), 156,
       "invalid block size: 9007199254740992 KiB"},
      {"rename to a name under .zel/",
       withBasics({"-p", "/x/ra", "-o", "ra", "-to", ".zel/ra", "rename"}), 156,
       "Object name .zel/ra lies under .zel/, which holds the metadata objects!"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (!args.empty()) args.insert(args.begin(), {"-v", "-vm", "1"});
    RunOutput r = runBlobferry(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.describe();
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find("blobferry: reqId 0 NON_BREV_ERROR " + std::to_string(c.status) +
                           ": \"" + c.message + "\""),
                std::string::npos)
          << c.name << "\n"
          << r.err;
    }
    if (!c.stderrText.empty()) {
      EXPECT_NE(r.err.find(c.stderrText), std::string::npos) << c.name << "\n" << r.err;
    }
  }
}

// Kinds of file with no data to store are refused before any request, on both stores.
TEST(Cli, UploadOfAPipeOrDeviceIsRefused) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, kind;
  } kinds[] = {{fifo, "named pipe"}, {"/dev/null", "character device"}};
  for (const auto& k : kinds) {
    for (bool az : {false, true}) {
      std::vector<std::string> args = {"-v", "-vm", "1"};
      if (az) args.push_back("-az");
      for (const auto& a : withBasics({"-p", k.path, "-o", "o", "upload"})) args.push_back(a);
      RunOutput r = runBlobferry(args);
      EXPECT_EQ(r.status, 156) << k.path << (az ? " -az" : "") << "\n" << r.describe();
      const std::string who = az ? "azUpload" : "upload";
      EXPECT_NE(
          r.err.find(who + ": " + k.path + " is a " + k.kind + ", which has no data to upload!"),
          std::string::npos)
          << r.err;
    }
  }
}

TEST(Cli, NoErrorLinesWithoutVerbose) {
  RunOutput r = runBlobferry(withBasics({"-az", "-p", "/x", "list"}));
  EXPECT_EQ(r.status, 156);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

TEST(Cli, LogFileGetsTheErrorLine) {
  TempDir dir;
  RunOptions opts;
  opts.cwd = dir.path();
  RunOutput r = runBlobferry(withBasics({"-l", "-az", "-p", "/x", "list"}), opts);
  EXPECT_EQ(r.status, 156) << r.describe();
  std::string log = readFile(dir.file("logfile"));
  EXPECT_NE(log.find(": [E] blobferry: NON_BREV_ERROR 156: \"List op is not supprted!\""),
            std::string::npos)
      << log;
  // Debug lines stay out of the file without -v.
  EXPECT_EQ(log.find("Configuration:"), std::string::npos) << log;
}

}  // namespace
}  // namespace bf::itest
