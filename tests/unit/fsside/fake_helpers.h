// Test fixture for the collectors: a temporary directory holding fake `nodeforge` and `tagforge`
// scripts, with BLOBFERRY_HELPER_DIR pointing at it for the fixture's lifetime.
//
// Each fake appends its arguments (one line per run, separated by blanks) to <dir>/<name>.calls,
// prints <dir>/<name>.<first argument>.out when that file exists, else <dir>/<name>.out, and
// exits with the number in <dir>/<name>.<first argument>.rc, else <dir>/<name>.rc (else 0). Tests
// write those files to give a run the output and status they need. Not thread-safe; use from the
// test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace bf::fstest {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class FakeHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bf-fsside-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    helperDir_.emplace("BLOBFERRY_HELPER_DIR", dir_);
    for (const char* name : {"nodeforge", "tagforge"}) {
      std::string p = dir_ + "/" + name;
      writeAll(p,
               "#!/bin/sh\n"
               "d=$(dirname \"$0\"); n=$(basename \"$0\")\n"
               "echo \"$*\" >> \"$d/$n.calls\"\n"
               "if [ -f \"$d/$n.$1.out\" ]; then cat \"$d/$n.$1.out\";\n"
               "elif [ -f \"$d/$n.out\" ]; then cat \"$d/$n.out\"; fi\n"
               "if [ -f \"$d/$n.$1.rc\" ]; then exit $(cat \"$d/$n.$1.rc\"); fi\n"
               "if [ -f \"$d/$n.rc\" ]; then exit $(cat \"$d/$n.rc\"); fi\n"
               "exit 0\n");
      chmod(p.c_str(), 0755);
    }
  }

  void TearDown() override {
    helperDir_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Output of the next runs of `helper` (for tagforge, of the runs whose first argument is
  // `verb`; empty verb: every run).
  void output(const std::string& helper, const std::string& verb, const std::string& text) {
    writeAll(dir_ + "/" + helper + (verb.empty() ? "" : "." + verb) + ".out", text);
  }
  void exitStatus(const std::string& helper, const std::string& verb, int rc) {
    writeAll(dir_ + "/" + helper + (verb.empty() ? "" : "." + verb) + ".rc", std::to_string(rc));
  }
  void removeHelper(const std::string& helper) { unlink((dir_ + "/" + helper).c_str()); }
  // Lines of argument lists the helper was run with.
  std::string calls(const std::string& helper) { return readAll(dir_ + "/" + helper + ".calls"); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;

 private:
  std::optional<testutil::ScopedEnv> helperDir_;
};

}  // namespace bf::fstest
