// Small values the store tests build and read back: object bodies, helper command-line
// arguments and lines as the stand-ins record them, the ETag a stand-in stamped on a cached
// file, attributes and attribute buffers of cache entries, the entries of a directory, the lines
// of texts and files, and the stamp times the program should write.
// Plain functions without state; safe from any thread (localStampTime reads the process's zone).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace bf::itest {

// n pseudo-random bytes (xorshift), different for different seeds and the same on every run, so
// that a misplaced part or range shows.
std::string patternBytes(size_t n, uint32_t seed);

// True when what occurs in text.
bool contains(const std::string& text, const std::string& what);

// One argument as the stand-in helpers record it: double-quoted, '"' and '\' escaped.
std::string recorded(const std::string& arg);

// The ETag the stand-in helper stamped on the entry at path (the link itself, not its target),
// or "" when none is.
std::string stampedEtag(const std::string& path);

// One nodeforge command line as the stand-ins record it (with no standard input).
std::string nodeforgeLine(const std::vector<std::string>& args);

// An extended attribute of the entry itself (never following a link), or none.
std::optional<std::string> lxattr(const std::string& path, const std::string& name);

// The attribute buffer the stand-in helper reads for the entry at path (nodeforge -X -A), without
// the line feed after it; a helper failure is a test failure.
std::string attrBuffer(const std::string& path);

// The names in a directory (not "." and ".."), sorted.
std::vector<std::string> entriesOf(const std::string& dir);

// lstat() of path; a failure is a test failure (and a zeroed result).
struct stat lstatOf(const std::string& path);

// The lines of a text; a last line without its line feed is marked "<no line feed>".
std::vector<std::string> splitLines(const std::string& text);

// The lines of a file (none when it cannot be read).
std::vector<std::string> fileLines(const std::string& path);

// The failed-list file an object-list download's output names, or "" when it names none.
std::string failedListOf(const std::string& out);

// ---- stamp times
// The program stamps a cached entry with the object's Last-Modified time shifted by the host
// zone's UTC offset at that instant, written in RFC 3339 UTC form ("YYYY-MM-DDThh:mm:ssZ"). These
// compute it with the C library alone, as the independent expectation of the tests.

// Seconds since the epoch of an RFC 3339 UTC time as the stores' clients print it
// ("2024-01-02T03:04:05.000Z", fractions ignored); records a test failure and returns 0 for
// any other text.
time_t utcSeconds(const std::string& text);
// t in RFC 3339 UTC form, whole seconds.
std::string utcText(time_t t);

// The node part of this host's -rename temporary names: the host name up to its first ".", bytes
// other than letters, digits, "-" and "_" as "_" ("node" for none).
std::string hostNodeTag();
// The stamp time of an object last modified at t on a host `offset` seconds east of UTC.
std::string stampTimeAt(time_t t, long offset);
// The stamp time on a host in UTC (the program run with TZ=UTC): the time itself.
std::string utcStampTime(time_t t);
// The stamp time in this process's zone (for routines called in-process).
std::string localStampTime(time_t t);

}  // namespace bf::itest
