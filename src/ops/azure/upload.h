// The Azure "upload" operation: a cached file, symbolic link or directory becomes the block blob
// c.objectName in the container c.bucketName, with the file's metadata in the Azure name form
// ("_" for "-", link marker "zel_symlink"); afterwards the cached file is stamped with the blob's
// ETag and time. With -E the blob's properties are asked first: when the blob still has that
// ETag, nothing is sent if the metadata is unchanged too (or neither -tagforge nor -acl is
// given), else only the blob's metadata is replaced. A large attribute buffer goes to the
// metadata blob ".zel/" + name after the blob itself.
//
// The bytes committed are exactly the bytes read: a file that changes while it is read fails the
// request before the block list is committed, and one that changes after it is not stamped.
//
// In server mode the opened file is handed to the request's file slot. No state between calls;
// safe from many requests at once.
#pragma once

#include <sys/stat.h>

#include <string>

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/platform/azure/blob_types.h"
#include "src/request/config.h"

namespace bf {

Err azUpload(const config& c, AzureConnection& conn);

// Writes attrBuffer as the metadata blob of blobName. Returns none or a critical nonBrevError
// "Unable to upload metadata object <name>" wrapping the service's error.
Err azUploadMetadataObject(const config& c, AzureConnection& conn, const std::string& blobName,
                           const std::string& attrBuffer);

// fileMetaDataMatch for blob metadata: adds the file properties of `st` (Azure form) to
// *fileMap, then tells whether every entry but "zel_atime" and "zel_mtime" has a non-empty value
// equal to the blob's entry of that name.
bool azFileMetaDataMatch(const config& c, const struct stat& st, meta::MetadataMap* fileMap,
                         const azure::Metadata& blobMeta);

}  // namespace bf
