// The "showinfo" report shared by the S3 and Azure forms: a side-by-side report of a cached file
// and its object for an administrator. Whether uid, gid, mode and attribute buffer agree, then
// the object's name, bucket, size, time and metadata, then the file's name, directory, size,
// inode, owner, group, mode, time and collected attributes. Nothing is changed in the store or
// the file system; the store is asked through the caller's fetch routine.
//
// The report goes to standard output as one block (writeReportBlock), so that in the request
// server it never splits an answer line. Values of secret metadata names are masked.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/util/timefmt.h"

namespace bf {

// What the report shows of the object.
struct ShowInfoObject {
  int64_t size = 0;
  SysTime lastModified{};
  // User metadata with names in S3's canonical form ("Zel-Uid").
  std::map<std::string, std::string> metadata;
};

// Asks the store for the object `key`; may add report lines of its own before the comparison.
// Returns the store's failure unwrapped.
using ShowInfoFetch =
    std::function<Err(const std::string& key, ShowInfoObject* obj, std::string* report)>;

// The report. who heads the report's lines ("showInfo",
// "azShowInfo"); with azure the file's attributes are looked up in their Azure names and every
// compared value found is also written. key is the object's name in the store and note the
// mapping note after it (may be empty).
Err showInfoReport(const config& c, const char* who, bool azure, const std::string& key,
                   const std::string& note, const ShowInfoFetch& fetch);

// A mode word in symbolic form: the type and special letters that apply, in the order d
// (directory), L (symbolic link), D (device), p (named pipe), S (socket), u (set-user-id),
// g (set-group-id), c (character device, with D), t (sticky), or "-" when none does; then
// rwxrwxrwx with "-" for each missing permission. 0100644 is "-rw-r--r--".
std::string symbolicMode(mode_t mode);

}  // namespace bf
