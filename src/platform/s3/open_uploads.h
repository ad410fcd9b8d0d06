// The open multipart uploads of one key: started, neither completed nor aborted. The store keeps
// (and bills) their parts until someone aborts them, and a process killed in the middle of an
// upload or a multipart copy leaves one behind. So every multipart upload and multipart copy to
// a key lists the key's open uploads as it starts and aborts the ones it does not resume: what a
// dead request left is gone once the next request of the same kind for that key has started.
//
// That includes the upload of another request that is still running (in this process or another
// one): its next part or its CompleteMultipartUpload fails with NoSuchUpload, so that request
// fails instead of ending well. Of two requests that write one key at the same time the one that
// started later wins; the other never ends with status 0 over data that is not in the store.
//
// Plain functions; safe from many threads (the S3 client is).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "src/errors/error.h"
#include "src/platform/s3/s3_client.h"

namespace bf {

// Bounds on what a listing reads, so that a store that never stops paging cannot hold a request.
inline constexpr int kMaxUploadListPages = 100;
inline constexpr int kMaxPartListPages = 12;  // 1000 parts a page: 10000 parts and then some

// The open uploads whose key is exactly `key` (the listing by prefix also names longer keys),
// following the pages up to kMaxUploadListPages, newest first.
Err listOpenUploads(S3Client& s3, const std::string& bucket, const std::string& key,
                    std::vector<OpenUpload>* out);

// listOpenUploads on a thread of its own while `meanwhile` runs on this one (when the system
// refuses the thread, the one after the other); the listing's error. The listing may name an
// upload that `meanwhile` created.
Err listOpenUploadsWhile(S3Client& s3, const std::string& bucket, const std::string& key,
                         std::vector<OpenUpload>* out, const std::function<void()>& meanwhile);

// Every part of one open upload, following the pages up to kMaxPartListPages.
Err listUploadParts(S3Client& s3, const std::string& bucket, const std::string& key,
                    const std::string& uploadId, std::vector<UploadedPart>* out);

// Aborts each of the uploads; the count of those the store took. An abort that fails (the
// upload is gone already: completed or aborted by someone else) is passed over.
int abortOpenUploads(S3Client& s3, const std::string& bucket, const std::vector<OpenUpload>& open);

}  // namespace bf
