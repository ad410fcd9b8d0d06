// The write operations when the cache entry changes at the one moment that matters: while the
// store answers a request (a request held in the fault proxy), or while an attribute helper
// runs (a wrapper around the stand-in). Whatever the change, an object never mixes two entries
// (body and kind of one, mode or attributes of the other), and a stamp never lands on an entry
// other than the one the request read, as it was read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

class EntryRaces : public StoreParamTest {
 protected:
  std::string tag() const override { return "ent"; }

  static std::string unquoted(const std::string& etag) { return etag.substr(1, etag.size() - 2); }
};

void replaceWithLink(const std::string& path) {
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("somewhere/else", path.c_str()), 0);
}

// Same size, other bytes, and the old modification time given back: what an in-place download
// of another version written in the same second leaves (its stamp sets the time back).
void rewriteKeepingTimes(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string other(static_cast<size_t>(st.st_size), 'Z');
  usleep(20000);  // a clock tick, so that the change time moves
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// The metadata-only update of "upload -E" (the object has the file's ETag and size): the file
// replaced by a link while the store answers the lookup. The object keeps the file's body and
// never takes a link's marker or mode; nothing is stamped.
TEST_P(EntryRaces, MetadataOnlyUpdateNeverMixesAFileAndALink) {
  for (bool setetag : {false, true}) {
    SCOPED_TRACE(setetag ? "with -setetag" : "without -setetag");
    const std::string name = setetag ? "m1" : "m0";
    const std::string data = "the bytes the file holds";
    const std::string path = dir_.write(name, data);
    Stamped was = putStamped(name, data);
    auto p = proxy();
    before(*p, "HEAD", 1, [&] { replaceWithLink(path); });
    std::vector<std::string> extra = {"-E", unquoted(was.etag), "-tagforge", "-v", "-vm", "1"};
    if (setetag) extra.push_back("-setetag");
    RunOutput r = run("upload", name, path, extra);
    throughProxy(nullptr);
    EXPECT_NE(r.status, 0) << r.describe() << p->describe();
    EXPECT_EQ(body(name), data);
    auto now = props(name);
    ASSERT_TRUE(now);
    EXPECT_FALSE(metaValue(*now, "zel-symlink")) << "a file's body with a link's marker";
    EXPECT_EQ(stampOf(name).etag, was.etag) << "the object was rewritten";
  }
}

// Changes of the entry after it was read: while the store answers the request named, or while
// the attribute helper runs. The request fails or leaves an object of the entry it read; the
// path is never stamped with a version of bytes it does not hold.
TEST_P(EntryRaces, AnEntryChangedMidwayIsNeitherSentNorStamped) {
  struct Case {
    const char* name;
    const char* op;
    std::vector<std::string> extra;
    const char* method;  // the request before which the entry changes; "" for the helper's run
    std::function<void(const std::string& path)> change;
  };
  const std::vector<Case> cases = {
      {"upload: rewritten with its times set back before the stamp's lookup",
       "upload",
       {},
       "HEAD",
       rewriteKeepingTimes},
      {"upload -tagforge: replaced by a link while its attributes are read",
       "upload",
       {"-tagforge"},
       "",
       replaceWithLink},
      {"upload-attrs: rewritten with its times set back before the copy",
       "upload-attrs",
       {"-tagforge"},
       "PUT",
       rewriteKeepingTimes},
      {"upload-attrs: replaced by a link while its attributes are read",
       "upload-attrs",
       {"-tagforge"},
       "",
       replaceWithLink},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "e" + std::to_string(n++);
    const std::string data = "0123456789";
    const std::string path = dir_.write(name, data);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (std::string(k.op) != "upload") put(name, data);

    std::unique_ptr<FaultProxy> p;
    std::string helpers;
    TempDir wrapper;
    if (*k.method != '\0') {
      p = proxy();
      before(*p, k.method, 1, [&] { k.change(path); });
    } else {
      // The entry-creation helper's attribute read (-A) changes the entry before it runs.
      const std::string flag = wrapper.file("changed");
      const std::string script =
          wrapper.write("nodeforge",
                        "#!/bin/bash\n"
                        "for a in \"$@\"; do [ \"$a\" = -A ] && read=1; done\n"
                        "if [ -n \"$read\" ] && [ ! -e " +
                            flag + " ]; then touch " + flag + "; rm -f '" + path +
                            "'; ln -s somewhere/else '" + path +
                            "'; fi\n"
                            "exec " +
                            helpersDir() + "/nodeforge \"$@\"\n");
      ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
      ASSERT_EQ(::symlink((helpersDir() + "/tagforge").c_str(), wrapper.file("tagforge").c_str()),
                0);
      helpers = wrapper.path();
    }
    std::vector<std::string> extra = k.extra;
    extra.insert(extra.end(), {"-setetag", "-v", "-vm", "1"});
    RunOutput r = run(objectArgs(k.op, name, path, extra), helpers);
    throughProxy(nullptr);
    const std::string seen = p ? p->describe() : std::string();
    EXPECT_EQ(stampedEtag(path), "") << r.describe() << seen;
    // Only an object of the entry that was read, if any: the file's bytes, no link marker.
    if (r.status == 0 || exists(name)) {
      EXPECT_EQ(body(name), data) << r.describe();
      auto now = props(name);
      ASSERT_TRUE(now);
      EXPECT_FALSE(metaValue(*now, "zel-symlink")) << r.describe();
    }
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(EntryRaces);

}  // namespace
}  // namespace bf::itest
