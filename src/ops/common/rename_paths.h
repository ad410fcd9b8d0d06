// The store-neutral steps of "rename" and "upload-attrs" on both stores: the renamed file's cache
// path, the object name as the path shows it, the fresh metadata read from the renamed file, and
// whether the renamed file is stamped.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/fsside/entry_snapshot.h"
#include "src/fsside/metadata_schema.h"
#include "src/platform/object_version.h"
#include "src/request/config.h"

namespace bf {

// The cache path of a renamed file: when oldName is a directory object (ends with "/") a "/" is
// appended to filePath first; then the last occurrence of oldName in the path becomes newName.
// nullopt when oldName is empty or does not occur in the path, so no new path can be formed.
// The names are the object names as they appear in the path: without the bucket prefix and the
// segmented "0-".
std::optional<std::string> renamedPath(std::string filePath, std::string_view oldName,
                                       std::string_view newName);

// An object name as it appears in the cache path: the bucket prefix, which the option parser
// put in front of every object name, taken off again.
std::string_view pathName(std::string_view objectName, std::string_view bprefix);

// What a rename or an upload-attrs works on, worked out once from the request, the same on both
// stores (the object keys, which differ by store, are the caller's).
struct RenamePlan {
  // The operation is upload-attrs: the object is copied onto itself with the entry's metadata.
  bool uploadAttrs = false;
  // The object gets the entry's metadata (upload-attrs, or a rename with -pmode 11) rather than
  // keeping its own.
  bool freshMetadata = false;
  // The cached file's path as the request names it.
  std::string oldPath;
  // The renamed file's cache path: the request's path with the old object name (as the path
  // shows it) replaced by the new one; none for upload-attrs, or when the path holds no such name.
  std::optional<std::string> newPath;
  // The entry read at the start and stamped: the renamed file at newPath (without the "/" that
  // the path rule appends for a directory object), or for upload-attrs the file itself; none for
  // a rename without a new path.
  std::optional<std::string> entryPath;
};

RenamePlan planRename(const config& c);

// The entry of a plan as read at the start, and for fresh metadata what the object gets.
struct RenameSubject {
  EntrySnapshot entry;
  bool entryRead = false;  // the entry could be read: the stamp may go to it
  meta::MetadataMap metadata;
  std::optional<std::string> attrBuffer;
};

// Reads the plan's entry once. With fresh metadata (collectFreshMetadata) a failure fails the
// request; otherwise an entry that cannot be read is only not stamped later.
Err readRenameSubject(const config& c, const RenamePlan& plan, RenameSubject* out);

// The fresh metadata that a rename under -pmode 11 or an upload-attrs gives the object: the
// snapshot of the entry (*entry, read here, at plan.entryPath), the attributes the helpers give
// for it and the properties of the snapshot, read (for a rename) from the renamed file at
// plan.newPath rather than from c.filePath. The helpers read by path, so the path must still name
// the snapshot's entry once they ran. A rename without a new path is refused as an invalid
// request; a collector's error is returned unchanged; a changed entry is a BrevError wrapping the
// FileChangedError.
Err collectFreshMetadata(const config& c, const RenamePlan& plan, EntrySnapshot* entry,
                         meta::MetadataMap* metadata, std::optional<std::string>* attrBuffer);

// Whether an entry is of the object's kind: a link for a link object (metadata "zel-symlink" or
// "zel_symlink" present, whatever its value, as every reader takes it), a directory for a directory
// object, else a regular file; and, unless anySize (the kind alone matters, or a segmented object
// holds only the first block), a file of the object's size. Fresh metadata go to an object only
// from an entry of its kind, and a rename stamps only an entry that can hold the object's bytes.
bool entryFitsObject(const EntrySnapshot& e, const ObjectVersion& v, bool dirObject, bool anySize);

// The last step of a rename before stamping: whether the renamed file at plan.newPath is stamped
// (under -pmode 11 it was read before the attributes were). False when there is no new path:
// the renamed file is then not stamped, as the old path describes another file.
bool renamedFileStamped(const config& c, const RenamePlan& plan);

// The entry that the stamp of a renamed file goes to: the new path without the "/" that the
// path rule appends for a directory object, so that the helper stamps the directory itself
// rather than a name of the same name inside it.
std::string renamedEntryPath(std::string_view newPath);

// The sum of the lengths of all names and values of a metadata map (for the size debug lines).
size_t metadataTextLength(const meta::MetadataMap& m);

}  // namespace bf
