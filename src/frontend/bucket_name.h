// Validity of the bucket (S3) or container (Azure) name of -b, checked before a request reaches
// a store. A name travels as the first path element of every request, or as the first label of
// the host with virtual-hosted addressing, so a name with "/", "?", "#", ":" or "@" could turn
// a bucket request into an object request or send a signed request to another host. The rules
// accept every name a store accepts for a bucket that a cache may point at, and nothing that
// could change where a request goes.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace bf {

enum class BucketStore {
  kS3,      // S3-compatible store, path-style addressing
  kS3Dns,   // S3-compatible store, bucket in the host name (-vhb)
  kGcs,     // Google Cloud Storage dialect (-gcs), path-style addressing
  kGcsDns,  // Google Cloud Storage dialect with the bucket in the host name
  kAzure,   // Azure Blob Storage container (-az)
};

// Which rules apply to a request: -az wins, then -gcs; dnsHost is the addressing the request's
// S3 session really uses.
BucketStore bucketStoreFor(bool az, bool gcs, bool dnsHost);

// Empty when name is a valid bucket name for the store, else a short reason ("has the
// character '/'", ...).
std::string bucketNameProblem(std::string_view name, BucketStore store);

}  // namespace bf
