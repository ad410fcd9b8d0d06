#include "src/ops/common/rename_paths.h"

#include "src/errors/transfer_error.h"
#include "src/fsside/attr_collectors.h"
#include "src/log/errorlog.h"
#include "src/ops/common/collect_params.h"
#include "src/request/operations.h"
#include "src/util/ascii.h"
#include "src/util/gofmt.h"

namespace bf {

std::optional<std::string> renamedPath(std::string filePath, std::string_view oldName,
                                       std::string_view newName) {
  if (oldName.empty()) return std::nullopt;
  if (oldName.back() == '/') filePath += '/';
  const size_t at = filePath.rfind(oldName);
  if (at == std::string::npos) return std::nullopt;
  filePath.replace(at, oldName.size(), newName);
  return filePath;
}

std::string_view pathName(std::string_view objectName, std::string_view bprefix) {
  if (!bprefix.empty() && objectName.substr(0, bprefix.size()) == bprefix) {
    objectName.remove_prefix(bprefix.size());
  }
  return objectName;
}

RenamePlan planRename(const config& c) {
  RenamePlan p;
  p.uploadAttrs = c.operation == kOpUploadAttrs;
  p.freshMetadata = p.uploadAttrs || c.pMode == 11;
  p.oldPath = c.filePath;
  if (p.uploadAttrs) {
    p.entryPath = c.filePath;
    return p;
  }
  // The path names carry neither the bucket prefix nor "0-", so the path rule uses the plain
  // object names (the keys themselves never occur in a path with a bucket prefix or segments).
  p.newPath = renamedPath(c.filePath, pathName(c.objectName, c.bprefix),
                          pathName(c.targetObjectName, c.bprefix));
  if (p.newPath) p.entryPath = renamedEntryPath(*p.newPath);
  return p;
}

Err readRenameSubject(const config& c, const RenamePlan& plan, RenameSubject* out) {
  if (plan.freshMetadata) {
    if (Err e = collectFreshMetadata(c, plan, &out->entry, &out->metadata, &out->attrBuffer)) {
      return e;
    }
    out->entryRead = true;
  } else if (plan.entryPath) {
    out->entryRead = readEntrySnapshot(*plan.entryPath, AT_FDCWD, &out->entry) == nullptr;
  }
  return nullptr;
}

Err collectFreshMetadata(const config& c, const RenamePlan& plan, EntrySnapshot* entry,
                         meta::MetadataMap* metadata, std::optional<std::string>* attrBuffer) {
  const ErrorLogInfo* log = c.elogInfo.get();
  // The path the attributes are read from: for a rename the renamed file, since reading them
  // from an unrelated path would give the object another file's metadata.
  std::string readFrom = c.filePath;
  if (!plan.uploadAttrs) {
    if (!plan.newPath) {
      return invalidRequest(Sprintf("rename: Unable to form the new path of %v for object %v",
                                    c.filePath, c.targetObjectName));
    }
    readFrom = *plan.newPath;
    Debuglog(log, "xattr from current path in rename %v", readFrom);
  }
  const std::string entryPath = *plan.entryPath;
  if (Err e = readEntrySnapshot(entryPath, AT_FDCWD, entry)) {
    Errorlog(log, "getFileProperties: %v", e);
    return brevError(e, Sprintf("Unable to exec stat on filepath %v", readFrom));
  }
  CollectParams params = collectParamsOf(c);
  params.filePath = readFrom;
  if (Err e = getExtAttrs(params, metadata, attrBuffer)) return e;
  if (Err e = checkEntryUnchanged(entryPath, AT_FDCWD, *entry)) {
    return brevError(e, Sprintf("Unable to stamp file %v", entryPath));
  }
  putFileProperties(params, entry->st, metadata);
  if (log != nullptr && log->VerboseFlag) {
    Debuglog(log, "Metadata num keys %v len %v", metadata->size(), metadataTextLength(*metadata));
    Debuglog(log, "rename: ");
  }
  return nullptr;
}

bool entryFitsObject(const EntrySnapshot& e, const ObjectVersion& v, bool dirObject, bool anySize) {
  bool linkObject = false;
  for (const auto& [name, value] : v.metadata) {
    const std::string lower = asciiLower(name);
    // Readers take the marker's presence, whatever its value, as the lookups do.
    if (lower == meta::kSymlink || lower == meta::kAzureSymlink) {
      linkObject = true;
    }
  }
  if (linkObject) return e.isLink();
  if (dirObject) return e.isDirectory();
  return e.isFile() && (anySize || v.size < 0 || e.st.st_size == v.size);
}

bool renamedFileStamped(const config& c, const RenamePlan& plan) {
  if (c.pMode == 11) return true;  // the renamed file was read before its attributes were
  if (!plan.newPath) {
    // Stamping the old path would describe a file that is not this object.
    Debuglog(c.elogInfo.get(), "rename: no new path for %v, the renamed file is not stamped",
             c.filePath);
    return false;
  }
  Debuglog(c.elogInfo.get(), "rename: current path to set etag in rename is %v", *plan.newPath);
  return true;
}

size_t metadataTextLength(const meta::MetadataMap& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += k.size() + v.size();
  return n;
}

std::string renamedEntryPath(std::string_view newPath) {
  if (newPath.size() > 1 && newPath.back() == '/') newPath.remove_suffix(1);
  return std::string(newPath);
}

}  // namespace bf
