// Argument vectors of the file system's two helper commands: the entry-creation helper
// ("nodeforge": entries, ACLs, ETag and time stamps, trace lines) and the extended-attribute
// helper ("tagforge"). Each builder returns the arguments after the program name, in the order
// the helpers expect; run them with runCommand(helperPath(kNodeforge) ...). Also here: the path
// splitting used for the "-P directory -K name" pair, the path-prefix length, the reading of
// "-C" output and the command-line text written to debug lines.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/log/errorlog.h"

namespace bf {

inline constexpr char kNodeforge[] = "nodeforge";
inline constexpr char kTagforge[] = "tagforge";

using Args = std::vector<std::string>;

// The directory part of a path: everything up to its last slash, cleaned; "." without a slash.
// (The last element is baseName of src/util/pathname.h.)
std::string dirPart(std::string_view path);
// Length of the part of filePath that precedes the object's name: |filePath| + |bprefix| -
// |objectName| (objectName carries the bucket prefix). Callers add 1 for directory entries
// whose key ends in a slash.
int64_t pathPrefixLength(std::string_view filePath, std::string_view bprefix,
                         std::string_view objectName);

// The command line as written to debug lines: the program path and the arguments, separated by
// single blanks.
std::string commandLineText(const std::string& path, const Args& args);

// Whether the "-C" output of an entry form says the entry is already cached: one decimal
// integer (white space around it ignored) whose lowest bit is set. Anything else is false.
bool parseCachedBits(std::string_view out);

// ---- Entry-creation helper forms ------------------------------------------------------------
// Every form that takes `elog` starts with "-Q" and the request identifier when the request's
// log is verbose (elog may be null: not verbose).

// "-T" and the line enclosed in double quotes followed by a line break, as one argument.
Args traceArgs(std::string_view line);
// [-Q id] [-X] -A -F path: the attribute buffer.
Args attrReadArgs(const ErrorLogInfo* elog, bool ownNamespaces, const std::string& path);
// -A -F path: the ACL text (exit status 7: the entry has no ACL).
Args aclReadArgs(const std::string& path);
// [-Q id] -B -F path -P acl-text.
Args aclWriteArgs(const ErrorLogInfo* elog, const std::string& path, const std::string& aclText);
// [-Q id] -B -F path -O N, with N bytes given on standard input.
Args bufferWriteArgs(const ErrorLogInfo* elog, const std::string& path, size_t n);

// File entry: [-Q id] [-l] [-C] -s size -I inode -L len -E etag -m time -P dir -K name.
struct FileEntrySpec {
  bool symlink = false;  // -l: the object's metadata marks a symbolic link
  bool cached = false;   // -C: the caller passes an already-cached flag
  int64_t size = 0;
  int64_t parentInode = 0;
  int64_t prefixLength = 0;
  std::string etag;
  std::string time;  // stamp time
  std::string filePath;
};
Args fileEntryArgs(const ErrorLogInfo* elog, const FileEntrySpec& s);

// File or directory entry with attributes:
// [-Q id] [-C] [-d] -s size -I inode -m time -L len -E etag -P dir -K name.
struct AttrEntrySpec {
  bool cached = false;     // -C
  bool directory = false;  // -d
  int64_t size = 0;
  int64_t parentInode = 0;
  std::string time;
  int64_t prefixLength = 0;
  std::string etag;
  std::string filePath;
};
Args attrEntryArgs(const ErrorLogInfo* elog, const AttrEntrySpec& s);

// Directory entry: [-Q id] [-H] -d -I inode -L len -P dir -K name.
Args dirEntryArgs(const ErrorLogInfo* elog, bool cachedHint, int64_t parentInode,
                  int64_t prefixLength, const std::string& filePath);

// Symbolic link entry: [-Q id] -S target -I inode -L len -P dir -K name.
Args symlinkEntryArgs(const ErrorLogInfo* elog, const std::string& target, int64_t parentInode,
                      int64_t prefixLength, const std::string& filePath);

// Stamp: [-Q id] [-R snap -L len [-M mapped]] [-H] -G -m time -E etag -P dir -K name.
struct StampSpec {
  int64_t snapDirLen = 0;    // -R (and -L) only when not 0
  int64_t prefixLength = 0;  // -L value, used with -R
  int64_t mappedDirLen = 0;  // -M only with -R and when > 0
  bool downloadAll = false;  // -H
  std::string time;
  std::string etag;
  std::string filePath;
};
Args stampArgs(const ErrorLogInfo* elog, const StampSpec& s);

// ---- Extended-attribute helper forms --------------------------------------------------------
Args lsxattrArgs(const std::string& path);
Args getxattrArgs(const std::string& path, const std::vector<std::string>& names);
Args setxattrArgs(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& attrs);

}  // namespace bf
