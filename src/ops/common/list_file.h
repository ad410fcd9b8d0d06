// The list file of a bucket listing: the page writer that "list", "listv2" and the Azure listing
// share, and the state one listing carries across its pages.
//
// A list file is created (truncated) at the request's -p path when the first page arrives,
// never through a symbolic link at that path. Full form: an 85-byte header line, then per page
// one line per object and then one per directory,
//   INDEX|SIZE|TIME|STORAGE_CLASS|ETAG|OWNER_ID|OWNER_DISPLAY|NAME
//   INDEX|||||||DIRECTORY_NAME
// Name-only form (config::keyNameOnly, used by the bulk download): no header, one name a line.
// Names are percent-encoded ("%" and line feed), so a line never breaks inside a name.
//
// Each line goes to the file as soon as it is formed, so a listing holds one page in memory,
// whatever the size of the bucket. A ListingState belongs to one listing, run by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/error.h"
#include "src/platform/object_types.h"
#include "src/request/config.h"
#include "src/util/unique_fd.h"

namespace bf {

// The full form's first line, 85 bytes with its line feed.
inline constexpr std::string_view kListHeader =
    "INDEX|SIZE_BYTES|LAST_MODIFIED_RFC3339|STORAGE_CLASS|ETAG|OWNER_DISPLAY|OWNER_ID|KEY\n";

// What one listing carries from page to page.
struct ListingState {
  UniqueFd file;       // the list file; invalid until the first page arrives
  uint64_t index = 0;  // lines written so far, objects and directories together
  // First-block objects: "0-" is removed from names and a size of one block or more is written
  // as -1. The S3 listings set it from -mode segmented; the Azure listing never does.
  bool segmented = false;
};

// The name a listed key gets in the list file, before percent-encoding: in segmented mode a
// leading "0-" removed, then the bucket prefix. A key that does not lie under the bucket prefix
// gives nothing: it belongs to no entry of the fileset, and cutting bytes off it would name a
// different entry.
std::optional<std::string> listedName(std::string_view key, std::string_view bprefix,
                                      bool segmented);

// The size field of an object line: the size in decimal, or "-1" in segmented mode when the
// size is at least blockKib KiB (the object then stands for a file of several blocks).
std::string listedSize(int64_t size, bool segmented, int64_t blockKib);

// Opens (creates or truncates, never through a link) the list file of a new listing and, in the
// full form, writes the header. The S3 listings open it when the first page arrives; the Azure
// listing before its first request, so that a refused listing still leaves the header.
Err openListFile(const config& c, ListingState& st);

// Writes one page: its objects, then its directories (common prefixes), in the page's order.
// Opens the list file first when the listing has none yet. Returns true when the listing may go
// on; false with *err set when a failure ended it (the lines written before it stay).
bool saveListPage(const config& c, ListingState& st, const std::vector<ListedObject>& objects,
                  const std::vector<std::string>& dirs, Err* err);

// Closes the listing's file, if one was opened; a failure is only written to the error log.
void closeListFile(const config& c, ListingState& st);

}  // namespace bf
