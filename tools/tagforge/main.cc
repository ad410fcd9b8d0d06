// Stand-in extended-attribute helper for a plain Linux file system:
//
//   tagforge lsxattr path                 "# file: <path>", then "[<i>]: <name>" per attribute
//   tagforge getxattr path name...        "key \"<name>\" value \"<token>\"" per name
//   tagforge setxattr path name value...  sets each pair
//
// Names of the file system's own namespaces ("zel.", "zelobj.") are kept under "trusted." and
// listed without it; the stand-ins' private attributes are never listed. Values are printed as
// blank-free tokens (the text itself, or "0x" and hex digits for values that are not plain
// printable text) and setxattr reads them back the same way. setxattr also records the names
// it set for the entry's current ETag, so that the attribute buffer nodeforge writes next for
// the same object leaves them in place. Entries are never followed when they are symbolic
// links.
//
// Exit statuses: 0 success; 22 bad arguments; 61 a requested attribute does not exist;
// otherwise the errno of the failed system call.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/standin.h"

namespace standin {
namespace {

constexpr char kTool[] = "tagforge";
constexpr char kUsage[] =
    "usage: tagforge lsxattr path | getxattr path name... | setxattr path name value...";

bool settable(const std::string& name) {
  return name.rfind("user.", 0) == 0 || isOwnNamespace(name);
}

Status lsxattr(const std::string& path) {
  std::vector<std::string> stored;
  if (Status s = listAttrs(path, &stored); !s.ok()) return s;
  std::printf("# file: %s\n", path.c_str());
  int index = 0;
  for (const auto& name : stored) {
    auto listed = listedAttrName(name);
    if (listed) std::printf("[%d]: %s\n", index++, listed->c_str());
  }
  return okStatus();
}

Status getxattr(const std::string& path, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    std::optional<std::string> value;
    if (Status s = getAttr(path, storedAttrName(name), &value); !s.ok()) return s;
    if (!value) return sysFail("getxattr " + path + " " + name, ENODATA);
    out += "key \"" + name + "\" value \"" + encodeValueToken(*value) + "\"\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return okStatus();
}

Status setxattr(const std::string& path, const std::vector<std::string>& pairs) {
  if (pairs.empty() || pairs.size() % 2 != 0) {
    return fail(kBadArgs, "setxattr needs name and value pairs");
  }
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (!settable(pairs[i])) {
      return fail(kBadArgs, "attribute outside the user and file-system namespaces: " + pairs[i]);
    }
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (Status s = setAttr(path, storedAttrName(pairs[i]), decodeValueToken(pairs[i + 1]));
        !s.ok()) {
      return s;
    }
    names.push_back(pairs[i]);
  }
  // An attribute buffer written next for the same object keeps these.
  return noteTagged(path, names);
}

Status run(int argc, char** argv) {
  if (argc < 3) return fail(kBadArgs, kUsage);
  const std::string verb = argv[1];
  const std::string path = argv[2];
  std::vector<std::string> rest(argv + 3, argv + argc);
  if (verb == "lsxattr") {
    if (!rest.empty()) return fail(kBadArgs, kUsage);
    return lsxattr(path);
  }
  if (verb == "getxattr") {
    if (rest.empty()) return fail(kBadArgs, "getxattr needs at least one name");
    return getxattr(path, rest);
  }
  if (verb == "setxattr") return setxattr(path, rest);
  return fail(kBadArgs, "unknown command \"" + verb + "\"; " + kUsage);
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  standin::recordRun(standin::kTool, argc, argv, 0);
  standin::Status s = standin::run(argc, argv);
  std::fflush(stdout);
  return standin::finish(standin::kTool, s);
}
