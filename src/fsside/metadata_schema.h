// The one definition of the object metadata that describes a cached file: every metadata name
// the program writes or reads, the text form of every value, the forms in which names come back
// from the stores, the metadata object that holds large attribute buffers, segmented object
// naming, and the extended-attribute names that metadata entries turn into.
//
// No other file spells these names; every writer and reader uses the constants and functions
// below. Constants are compile-time; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace bf::meta {

// An object's user metadata: name to value, both text. Filled by the attribute collectors,
// sent unchanged by the uploads, returned by the store clients. Owned by its caller.
using MetadataMap = std::map<std::string, std::string>;

// ---- Names as written (lower case with hyphens) -------------------------------------------
inline constexpr char kUid[] = "zel-uid";
inline constexpr char kGid[] = "zel-gid";
inline constexpr char kMode[] = "zel-mode";
inline constexpr char kAtime[] = "zel-atime";
inline constexpr char kMtime[] = "zel-mtime";
inline constexpr char kSymlink[] = "zel-symlink";
inline constexpr char kSize[] = "zel-size";
inline constexpr char kXattrBuf[] = "zel-xattr-buf";
inline constexpr char kXattr[] = "zel-xattr";
inline constexpr char kAcl[] = "zel-acl";
inline constexpr char kBlockUid[] = "zel-blockuid";
inline constexpr char kBlockSize[] = "zel-blocksize";
// Prefix of the names that carry the file system's object attributes ("zelobj.bucket", ...).
inline constexpr char kObjPrefix[] = "zelobj.";
// Prefix given to names of the file system's own attributes when they become metadata names
// ("zel.blockuid" becomes "zel-blockuid").
inline constexpr char kZelNamePrefix[] = "zel-";

// Fixed values.
inline constexpr char kSymlinkValue[] = "true";
inline constexpr char kXattrValue[] = "yes";
// Attribute-write input meaning "remove ACL and attributes"; never stored by a writer.
inline constexpr char kClearXattrs[] = "clear-xattrs";

// The link marker that the Azure upload writes itself.
inline constexpr char kAzureSymlink[] = "zel_symlink";

// ---- Names as S3 returns them (canonical form) ----------------------------------------------
inline constexpr char kCanonUid[] = "Zel-Uid";
inline constexpr char kCanonGid[] = "Zel-Gid";
inline constexpr char kCanonMode[] = "Zel-Mode";
inline constexpr char kCanonAtime[] = "Zel-Atime";
inline constexpr char kCanonMtime[] = "Zel-Mtime";
inline constexpr char kCanonSymlink[] = "Zel-Symlink";
inline constexpr char kCanonSize[] = "Zel-Size";
inline constexpr char kCanonXattrBuf[] = "Zel-Xattr-Buf";
inline constexpr char kCanonXattr[] = "Zel-Xattr";
inline constexpr char kCanonAcl[] = "Zel-Acl";
inline constexpr char kCanonBlockUid[] = "Zel-Blockuid";
inline constexpr char kCanonBlockSize[] = "Zel-Blocksize";
inline constexpr char kCanonObjBucket[] = "Zelobj.bucket";
inline constexpr char kCanonObjEndpoint[] = "Zelobj.endpoint";
inline constexpr char kCanonObjAkey[] = "Zelobj.akey";
inline constexpr char kCanonObjSkey[] = "Zelobj.skey";

// ---- Extended-attribute names on cache entries ----------------------------------------------
inline constexpr char kXattrUserPrefix[] = "user.";
inline constexpr char kXattrZelPrefix[] = "zel.";
inline constexpr char kXattrObjPrefix[] = "zelobj.";
inline constexpr char kXattrBlockUid[] = "zel.blockuid";
inline constexpr char kXattrBlockSize[] = "zel.blocksize";
// User attributes that shadow the block attributes; never collected, in any letter case.
inline constexpr char kXattrUserBlockUid[] = "user.zel-blockuid";
inline constexpr char kXattrUserBlockSize[] = "user.zel-blocksize";

// ---- Sizes ----------------------------------------------------------------------------------
// Bytes of metadata (names plus values) that the per-attribute form may use, and the buffer
// length from which the attribute buffer moves into the metadata object.
inline constexpr int64_t kMetadataBudget = 1800;
inline constexpr size_t kLargeAttrThreshold = 1800;
// Length of the name "zel-acl", charged against the budget with the ACL text.
inline constexpr int64_t kAclNameLen = sizeof(kAcl) - 1;

// ---- Object naming --------------------------------------------------------------------------
inline constexpr char kMetadataObjectPrefix[] = ".zel/";
inline constexpr char kFirstBlockPrefix[] = "0-";
// The data of a directory object.
inline constexpr char kDirectoryBody[] = "directory object";

// ".zel/" + objectName: the metadata object of an object (objectName carries the bucket prefix
// already; the segmented "0-" prefix is not added here).
std::string metadataObjectName(std::string_view objectName);
// "0-" + objectName: the first-block object of a segmented file.
std::string firstBlockName(std::string_view objectName);
// "<n>-<blockUid>": block object n (n >= 1) of a segmented file.
std::string blockObjectName(int64_t n, std::string_view blockUid);
// The highest block number with a block object: (size - 1) / blockSize, 0 when size <= 1 or
// blockSize <= 0. Block 0 never has a block object of its own.
int64_t lastBlockNumber(int64_t size, int64_t blockSize);
// Readers take an object name that ends with "/" (or is empty) for a directory object.
bool isDirectoryObjectName(std::string_view objectName);

// ---- Name forms -----------------------------------------------------------------------------
// S3's canonical form: first letter and every letter after a hyphen upper case, all other
// letters lower case ("zel-xattr-buf" -> "Zel-Xattr-Buf", "zelobj.bucket" -> "Zelobj.bucket").
std::string canonicalName(std::string_view name);
// Lower-case form, used by readers that look names up as written.
std::string lowerName(std::string_view name);
// Azure form of a written name: every "-" becomes "_".
std::string azureName(std::string_view name);
// Whether an object's user metadata (names in any case) says that the object has a metadata
// object of its own: the marker `marker` (the store's form of "zel-xattr") with the value "yes".
// Only then is ".zel/" followed by the object's name that object's.
bool namesMetadataObject(const std::map<std::string, std::string>& metadata,
                         std::string_view marker);
// Back from the Azure form: every "_" becomes "-", then the canonical form.
std::string canonicalFromAzure(std::string_view name);

// ---- What the stores carry ------------------------------------------------------------------
// A metadata entry reaches a store as a request header ("x-amz-meta-" or "x-ms-meta-" followed by
// the name), so each store takes fewer names and values than extended attributes may hold.
//
// S3: the name as written must be an HTTP header field-name token (ASCII letters, digits and
// !#$%&'*+-.^_`|~). The empty name is not one.
bool s3CarriesName(std::string_view name);
// Azure: the name's Azure form (azureName) must be a C# identifier, as the service requires of
// metadata names: an ASCII letter or "_" first, then ASCII letters, digits and "_".
bool azureCarriesName(std::string_view name);
// Either store: the value comes back as sent only when it is printable ASCII without a space at
// either end (a server drops those). Control bytes, which could end the header early or start
// another, and bytes outside ASCII, on which the stores and their signatures do not agree, are
// never sent.
bool storeCarriesValue(std::string_view value);
// The form in which a store tells names apart: letter case is ignored (header names, Azure
// metadata names), "-" and "_" count as the same character (the Azure form turns "-" into "_",
// and some S3 servers read "_" in a header name as "-"). Two different names with the same key
// cannot both travel on one object: the store would merge them or refuse the request.
std::string storeNameKey(std::string_view name);

// True for metadata names whose value is a secret (the object store secret key), in any of the
// name forms. Such values are never written to a log.
bool isSecretName(std::string_view name);
// The value as it may appear in a log line: masked for secret names, unchanged otherwise.
std::string loggableValue(std::string_view name, std::string_view value);

// ---- Value forms ----------------------------------------------------------------------------
// "YYYY-MM-DDTHH:MM:SSZ": an instant (seconds since the epoch) in UTC at whole seconds.
std::string formatUtcTime(int64_t epochSeconds);

// ---- Store names that become extended attributes --------------------------------------------
// For a metadata name exactly as S3 returns it (canonical form): the extended attribute that
// the metadata application sets from it, or "" when the name is one of the property / ACL /
// buffer entries applied otherwise. "Zel-Blockuid" -> "zel.blockuid", "Zelobj.bucket" ->
// "zelobj.bucket", any other name -> "user." + lower case.
std::string xattrNameForStoreName(std::string_view storeName);

}  // namespace bf::meta
