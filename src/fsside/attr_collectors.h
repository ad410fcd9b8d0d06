// Attribute collectors: read a cached file's owner, group, mode, times, link marker, size, ACL
// and extended attributes and put them into a metadata map in the form of metadata_schema.h.
// They change nothing on the file system and send nothing to a store.
//
//  - getFileProperties: owner, group, mode, times, link marker, size in segmented mode.
//  - getExtAttrs:       ACL and attributes as one attribute buffer from the entry-creation
//                       helper, or (disableLargeAttr) the per-attribute form.
//  - getUserExtAttrs:   selected attributes one by one through the extended-attribute helper.
//  - getFileACL:        the ACL text for the per-attribute form.
//
// Every error returned is a BrevError that wraps the system or helper-run error. The collectors
// take the request fields they read as CollectParams (an adapter fills it from the request's
// configuration). The parsing steps are exposed as pure functions for tests.
//
// Thread-safety: no shared state; each call runs its own helper processes. Maps and buffers
// belong to the caller.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"

namespace bf {

// The request fields the collectors read. Nothing is changed.
struct CollectParams {
  std::string filePath;                // the file; never followed when it is a symbolic link
  std::string mode;                    // "segmented" adds the size entry
  bool az = false;                     // names converted for Azure ("-" becomes "_")
  bool acl = false;                    // per-attribute form adds the ACL
  bool tagforge = false;               // attribute buffer read with the file system's namespaces
  bool disableLargeAttr = false;       // per-attribute form instead of the attribute buffer
  std::string operation;               // "upload-attrs", "rename", ...
  int64_t pMode = 0;                   // -pmode; 11 with "rename" adds the file system's namespaces
  const ErrorLogInfo* elog = nullptr;  // the request's log; may be null
};

// Adds the file properties to *map (and, for Azure, renames every entry already in it).
Err getFileProperties(const CollectParams& p, meta::MetadataMap* map);
// The same from a status the caller already read (lstat), so that the properties describe the
// very entry whose kind and body the caller took, not whatever the path names by now.
void putFileProperties(const CollectParams& p, const struct stat& st, meta::MetadataMap* map);

// Collects ACL and attributes into a new *map. *largeBuffer receives the attribute buffer when
// it is 1800 bytes or longer (it then belongs in the metadata object), else nullopt.
Err getExtAttrs(const CollectParams& p, meta::MetadataMap* map,
                std::optional<std::string>* largeBuffer);

// The per-attribute form: a new *map with the selected attributes within the metadata budget,
// and the ACL when p.acl is set and it fits. On error *map is left empty.
Err getUserExtAttrs(const CollectParams& p, meta::MetadataMap* map);

// Adds "zel-acl" to *map when the file has an ACL and it fits into `room` bytes. An ACL text that
// the stores cannot carry (meta::storeCarriesValue) is left out with an error line.
Err getFileACL(const CollectParams& p, meta::MetadataMap* map, int64_t room);

// ---- Parsing steps (pure) -------------------------------------------------------------------

// Splits helper output into lines: a line ends at "\n", a "\r" before it is dropped, a final
// line without "\n" counts when not empty, and a line longer than 64 KiB ends the reading.
std::vector<std::string> outputLines(std::string_view out);

// One line scanned with a pattern. `error` is empty when the line fitted; otherwise it says why
// it did not, and the fields hold what could be read.
struct AttrListLine {
  int64_t index = 0;
  std::string name;
  std::string tail;  // what follows the name up to the line's last non-blank: "" unless the
                     // name has blanks in it
  std::string error;
};
// Pattern "[%d]: %s".
AttrListLine scanListLine(std::string_view line);

struct KeyValueLine {
  std::string key;    // token as printed, delimiters included
  std::string value;  // token as printed, delimiters included
  std::string error;
};
// Pattern "key %s value %s".
KeyValueLine scanKeyValueLine(std::string_view line);

// The attribute names of a listing: the first line skipped, every further line scanned; lines
// that do not fit are logged to elog and contribute what could be read. A name with blanks in it
// (text after the name) is left out, since neither the helper's read nor a store can take it;
// when it would have been collected, elog gets a line naming it.
std::vector<std::string> parseAttrListing(std::string_view out, const ErrorLogInfo* elog);

// Whether a listed name is collected: "user.*", "zelobj.*", "zel.blockuid", "zel.blocksize",
// never "user.zel-blockuid" / "user.zel-blocksize" in any letter case.
bool isCollectedAttrName(std::string_view name);

// The metadata name of a collected attribute: "user." removed, "zelobj.*" kept, "zel.x" ->
// "zel-x". Empty when the name is too short to map.
std::string metadataNameOfAttr(std::string_view attrName);

// Reads the value lines of the extended-attribute helper into *map within the metadata budget:
// delimiters stripped, names mapped, entries taken in order until the first one that would take
// the running total of name and value bytes above the budget. Returns the bytes used.
//
// An entry that the store (Azure when az is set, else S3) cannot carry is left out before it
// is counted, with an error line to elog naming the attribute: a name the store does not take
// (meta::s3CarriesName, meta::azureCarriesName), a value it does not take
// (meta::storeCarriesValue), or a name the store would take for another one of the object
// (meta::storeNameKey): one taken earlier in the listing or one the program writes itself. The
// rest go to the store as before.
int64_t addAttrValues(std::string_view out, bool az, const ErrorLogInfo* elog,
                      meta::MetadataMap* map);

// Puts an attribute buffer (already trimmed) into *map: nothing when empty, "zel-xattr-buf"
// below the threshold, else "zel-xattr" = "yes" and the buffer into *largeBuffer.
void placeAttrBuffer(std::string buffer, meta::MetadataMap* map,
                     std::optional<std::string>* largeBuffer);

// Renames every entry of *map to its Azure form; with elog, each renamed entry is written as a
// debug line "\t\t<name> : <value>" (secret values masked).
void renameForAzure(meta::MetadataMap* map, const ErrorLogInfo* elog);

// Whether the attribute buffer read carries the file system's own namespaces (-X).
bool wantsOwnNamespaces(const CollectParams& p);

// Text with white space removed at both ends.
std::string trimSpace(std::string_view s);

}  // namespace bf
