#include "src/platform/s3/open_uploads.h"

#include <algorithm>
#include <thread>

#include "src/util/thread_start.h"

namespace bf {

Err listOpenUploads(S3Client& s3, const std::string& bucket, const std::string& key,
                    std::vector<OpenUpload>* out) {
  out->clear();
  ListMultipartUploadsInput in;
  in.bucket = bucket;
  in.prefix = key;
  for (int page = 0; page < kMaxUploadListPages; ++page) {
    ListMultipartUploadsOutput got;
    if (Err e = s3.listMultipartUploads(in, &got)) return e;
    for (OpenUpload& u : got.uploads) {
      if (u.key == key && !u.uploadId.empty()) out->push_back(std::move(u));
    }
    // A page that says more follows but names no place to go on from would be asked again.
    if (!got.isTruncated || (got.nextKeyMarker.empty() && got.nextUploadIdMarker.empty()) ||
        (got.nextKeyMarker == in.keyMarker && got.nextUploadIdMarker == in.uploadIdMarker)) {
      break;
    }
    in.keyMarker = got.nextKeyMarker;
    in.uploadIdMarker = got.nextUploadIdMarker;
  }
  std::stable_sort(out->begin(), out->end(), [](const OpenUpload& a, const OpenUpload& b) {
    return a.initiated > b.initiated;
  });
  return nullptr;
}

Err listUploadParts(S3Client& s3, const std::string& bucket, const std::string& key,
                    const std::string& uploadId, std::vector<UploadedPart>* out) {
  out->clear();
  ListPartsInput in{bucket, key, uploadId, 0};
  for (int page = 0; page < kMaxPartListPages; ++page) {
    ListPartsOutput got;
    if (Err e = s3.listParts(in, &got)) return e;
    out->insert(out->end(), got.parts.begin(), got.parts.end());
    if (!got.isTruncated || got.nextPartNumberMarker <= in.partNumberMarker) break;
    in.partNumberMarker = got.nextPartNumberMarker;
  }
  return nullptr;
}

int abortOpenUploads(S3Client& s3, const std::string& bucket, const std::vector<OpenUpload>& open) {
  int aborted = 0;
  for (const OpenUpload& u : open) {
    if (!s3.abortMultipartUpload(ObjectKeyInput{bucket, u.key, u.uploadId})) ++aborted;
  }
  return aborted;
}

Err listOpenUploadsWhile(S3Client& s3, const std::string& bucket, const std::string& key,
                         std::vector<OpenUpload>* out, const std::function<void()>& meanwhile) {
  Err listErr;
  auto list = [&] { listErr = listOpenUploads(s3, bucket, key, out); };
  std::thread lister;
  if (startThread(&lister, list)) {
    list();
    meanwhile();
    return listErr;
  }
  meanwhile();
  lister.join();
  return listErr;
}

}  // namespace bf
