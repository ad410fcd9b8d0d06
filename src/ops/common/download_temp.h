// The temporary files of downloads that write beside the cached file and rename into place
// (-rename), for both stores: which names are such files of one cached file, the lock that marks
// a file as its live download's own, and the removal of what dead downloads left.
//
// A temporary file is named "<dir>/.<name>.<time>.<pid>.<n>" (downloadTempName) and created
// exclusively. Its download holds an exclusive flock on it from its creation until it is renamed
// into place or removed, so a temporary file of this cached file that can be locked belongs to a
// process that is gone (killed, SIGTERM, a request server that quit mid-request): the kernel
// drops a dead process's locks with its descriptors. The next download of the same file removes
// such files; a locked one is never touched.
//
// Only files that match the exact name pattern for the cached file, are regular files with one
// link, belong to this process's user and are found in the directory without following a link
// are ever opened, locked or removed.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/log/errorlog.h"

namespace bf {

// Whether entry (a name in a directory) is a temporary name that downloadTempName makes for a
// cached file whose last element is base: ".", base, ".", an RFC 3339 UTC time at whole seconds
// ("2027-01-04T16:12:09Z"), ".", a process id, ".", a counter (both decimal, no sign).
bool isDownloadTempNameOf(std::string_view entry, std::string_view base);

// Most directory entries one clean-up reads: in a larger directory the rest is not looked at
// (a later request reads the same first entries; a leftover beyond them stays).
inline constexpr int64_t kMaxTempScanEntries = 1 << 17;

// Takes the exclusive flock of a temporary file this request just created (fd, at name in
// dirFd) and checks that the name still names it: a clean-up of another request may have taken
// the file in the moment between its creation and the lock, and removed it. Returns none when
// the file is locked and in place; else the error, with the name removed when it still named
// the file (nothing of the request's making stays behind).
Err lockCreatedTemp(int dirFd, const std::string& name, int fd);

// Removes the temporary files of dead downloads of the cached file filePath from its directory
// (dirFd as nameInDir takes it: the directory that holds the file, or AT_FDCWD for the path
// itself). Each candidate is opened without following a link and locked without waiting; a file
// whose lock is held (a live download) is left alone. Returns the number removed; failures to
// read the directory or to remove a file are written to the log, never returned: the download
// goes on either way.
int removeDeadDownloadTemps(int dirFd, const std::string& filePath, const ErrorLogInfo* log);

}  // namespace bf
