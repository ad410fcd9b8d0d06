// The S3 "showinfo" operation: a side-by-side report of a cached file and its object for an
// administrator. Whether uid, gid, mode and attribute buffer agree, then the object's name,
// bucket, size, time and metadata, then the file's name, directory, size, inode, owner, group,
// mode, time and collected attributes. Nothing is changed in the store or the file system.
//
// The report goes to standard output as one block (writeReportBlock), so that in the request
// server it never splits an answer line. Values of secret metadata names are masked.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <sys/types.h>

#include <string>

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/connections/request_connection.h"

namespace bf {

Err showInfo(config& c, RequestConnection& conn);

// A mode word in symbolic form: the type and special letters that apply, in the order d
// (directory), L (symbolic link), D (device), p (named pipe), S (socket), u (set-user-id),
// g (set-group-id), c (character device, with D), t (sticky), or "-" when none does; then
// rwxrwxrwx with "-" for each missing permission. 0100644 is "-rw-r--r--".
std::string symbolicMode(mode_t mode);

}  // namespace bf
