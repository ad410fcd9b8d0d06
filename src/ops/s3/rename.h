// The S3 "rename" and "upload-attrs" operations (one routine, told apart by c.operation).
//
// rename: the object follows a renamed cache file. It is copied to the new name inside the store
// (with the file's fresh metadata under -pmode 11, else with its own), its metadata object is
// moved along, the old object is deleted and the renamed file is stamped. In segmented mode the
// first-block objects ("0-" names) are renamed and the block objects of an earlier object under
// the new name are removed first.
//
// upload-attrs: the object is copied onto itself with the file's fresh metadata; a large
// attribute buffer is written to the metadata object, a stale metadata object is removed.
//
// Changes c.filePath and c.objectName as the operation goes (the stamping reads them). No state
// between calls; safe from many requests at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/connections/request_connection.h"
#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/request/config.h"

namespace bf {

Err rename(config& c, RequestConnection& conn);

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

// The fresh metadata that a rename under -pmode 11 or an upload-attrs gives the object: the
// file's attributes and properties, with (for a rename) c.filePath first moved to newPath so
// that they are read from the renamed file. A rename without a new path is refused as an
// invalid request; a collector's error is returned unchanged.
Err collectFreshMetadata(config& c, const std::optional<std::string>& newPath,
                         meta::MetadataMap* metadata, std::optional<std::string>* attrBuffer);

// The last step of a rename before stamping: c.filePath becomes newPath (under -pmode 11 it did
// so before the attributes were read). False when there is no new path: the renamed file is then
// not stamped, as the old path describes another file.
bool takeRenamedPath(config& c, const std::optional<std::string>& newPath);

// The sum of the lengths of all names and values of a metadata map (for the size debug lines).
size_t metadataTextLength(const meta::MetadataMap& m);

}  // namespace bf
