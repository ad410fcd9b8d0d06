// The managed downloader: fetches one object, or one byte range of it, into a PositionedWriter.
//
// Without a Range: the first part ([0, partSize)) alone, then the other parts of exactly
// partSize bytes at multiples of partSize, up to `concurrency` at once; each part's bytes are
// written once and in ascending order, at their offset in the object. An empty object gives 0
// bytes. With a Range: one GET, its body written sequentially at offsets 0, 1, 2, ...
// A part whose body breaks mid-way is resumed from its next missing byte, and an answer whose body
// does not start at the asked byte is refused before it is written (S3Client::getObject).
//
// Every answer of a download is of one object version (version_pin.h): the first answer pins its
// ETag, size and Last-Modified, the later requests carry If-Match with that ETag, and each answer
// is compared with the pin before its first byte is written, since some stores ignore If-Match
// on ranged reads. An answer of another version starts the download again from that version,
// its bytes written over the earlier ones; so does a refused If-Match, from whatever version
// answers then. After kMaxVersionRestarts such starts the download fails with the last
// VersionChangedError (or the store's 412).
//
// With `verify`, a whole download checks the bytes it writes against the object's ETag where the
// ETag is a digest (download_digest.h), hashing them in the worker that receives them:
//  - a plain ETag: the ranges are hashed in offset order as they arrive (OrderedMd5);
//  - a multipart ETag: the parts are fetched on the object's own part boundaries, each hashed by
//    its worker, and the composed ETag compared. Where the store tells part lengths (HEAD with
//    partNumber=N answered with the part's length and the object's part count), part 1's and
//    the last part's show whether the parts are even; when they are not, or the composed ETag
//    differs although they looked even, every part's length is asked and the parts are hashed
//    on those. Lengths that contradict each other or the object fail the try like a mismatch.
//    A store that does not tell them leaves the size the object's size and part count allow
//    (multipartPartSize).
// A mismatch fetches the object again (the same version), up to the client's retry count; when
// every try differs the download fails with a ContentMismatchError. An answer whose ETag has the
// form of a digest with characters no digest has (classifyEtag) is damaged: refused before its
// first byte is written and fetched again, also for a range; when every try is damaged the
// download fails with a ContentMismatchError too. A download that cannot be checked (a byte
// range, no usable ETag, unknown part sizes) says why in its DownloadCheck.
//
// One download per call; the downloader object is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/platform/object_types.h"
#include "src/platform/object_version.h"
#include "src/platform/s3/s3_client.h"

namespace bf {

struct DownloadOptions {
  int64_t partSize = 8 * 1024 * 1024;
  int concurrency = 8;
  // Each worker gathers the body's pieces into runs of up to this many bytes (at most one part)
  // before writing them; 0 writes every piece as it arrives. One buffer of this size per worker.
  // 64 to 128 KiB measured best (bench/run.sh on this 2-core machine: 0.6 to 0.75 CPU-s/GiB,
  // against 1.1 to 1.3 for 16 KiB pieces); 256 KiB and longer runs cost up to twice as much when
  // the file's new page cache comes from memory freed shortly before, the kernel's copy into the
  // larger page-cache folios such writes get being far slower then.
  int64_t runSize = 128 * 1024;
  // Check the bytes against the object's ETag (see above).
  bool verify = false;
  // The part count limit of this program's uploads (0: the store's, 10000): with partSize it
  // gives the part size an upload of this installation chose, the first one tried for a store
  // that does not report part sizes.
  int64_t ownMaxUploadParts = 0;
  // The version the caller has already decided on (the -m check's HeadObject): the download is
  // pinned to it from its first request, and an answer of another version fails it with a
  // VersionChangedError instead of starting it again.
  std::optional<ObjectVersion> pinnedTo{};
  // A whole download's first request asks for the whole object (no Range), for an object that is
  // expected to be empty: a range of an empty object is refused (416), which costs a second
  // request. The parts after a 200 answer's body are not fetched: it was the whole object.
  bool wholeFirstRequest = false;
};

// Called with the first answer of a try (its headers, and the version the try is pinned to, the
// object's whole size included) before any byte of it reaches the writer; for an empty object,
// once its (empty) answer is complete. An error ends the download with that error. A try that
// starts again (another version, a content check) calls it again with its own first answer.
using FirstAnswerHook = std::function<Err(const ObjectInfo& answer, const ObjectVersion& version)>;

// What a download checked.
struct DownloadCheck {
  bool verified = false;  // every byte written matched the store's digest
  std::string why;        // when not verified: the reason, for the log
};

class ManagedDownloader {
 public:
  ManagedDownloader(std::shared_ptr<S3Client> client, DownloadOptions opts)
      : client_(std::move(client)), opts_(opts) {}

  // *written: bytes given to the writer by the last try (also on failure). *answer (optional):
  // the answer that delivered the first bytes of the last try (ETag, Last-Modified, user
  // metadata; every later answer was of the same version), with contentLength set to the
  // object's full size (-1 when unknown). *check (optional): what was verified. Returns the
  // first failure: the writer's own error unchanged, the store's S3Error, a ContentMismatchError,
  // a VersionChangedError or the hook's error. firstAnswer (optional): see FirstAnswerHook.
  //
  // Runs the parts on up to `concurrency` threads, the calling thread among them; a thread the
  // system refuses to start only lowers the number.
  Err download(PositionedWriter* w, const GetObjectInput& in, int64_t* written,
               ObjectInfo* answer = nullptr, DownloadCheck* check = nullptr,
               const FirstAnswerHook* firstAnswer = nullptr) const;

 private:
  struct Try;
  // One whole download (no Range) and its checks.
  Err downloadOnce(Try* t) const;

  std::shared_ptr<S3Client> client_;
  DownloadOptions opts_;
};

}  // namespace bf
