// The Azure Blob Storage client: one storage account's blob service, reached with Shared Key
// credentials through a request pipeline (signing, per-try time-out, retries with backoff) on
// the shared HTTP layer, and a cancellable call context.
//
// AzureContext owns its HTTP client and its cancellation state. Every operation runs under the
// context: cancel() (or destroying the context) makes every call in flight fail promptly with a
// CancelledError, and every later call fail at once. Typically held by shared_ptr: callers that
// hold a copy keep the object alive, and a cancelled object stays usable only to fail.
//
// Thread-safety: all methods may be called from any number of threads at once. The options
// are fixed at creation; the only mutable state is the cancellation flag.
//
// Errors: a refused request gives an AzureError (service code from x-ms-error-code or the XML
// body, HTTP status, message, request id); a request that got no complete answer after all
// tries gives the HttpTransportError of the last try; cancellation gives a CancelledError.
// Account keys and signatures never appear in errors or debug output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/errors/store_errors.h"
#include "src/platform/azure/blob_types.h"
#include "src/platform/azure/blob_url.h"
#include "src/platform/azure/retry_policy.h"
#include "src/platform/azure/shared_key.h"
#include "src/platform/content_checks.h"
#include "src/platform/http/http_client.h"
#include "src/platform/object_version.h"
#include "src/platform/version_pin.h"

namespace bf::azure {

// The failure of a call whose context was cancelled.
class CancelledError : public Error {
 public:
  std::string text() const override { return "context canceled"; }
};

// True when e (or an error it wraps) is a CancelledError.
inline bool isCancelled(const Err& e) { return findAs<CancelledError>(e) != nullptr; }

struct AzureOptions {
  // The account's blob service URL: "https://ACCOUNT.blob.core.windows.net" or, path-style,
  // "http://127.0.0.1:PORT/ACCOUNT".
  std::string serviceUrl;
  std::string accountName;
  std::string accountKey;  // Base64 text; checked when the context is created
  // Tries, delays and the per-try time-out (0: none). A try is checked against its deadline
  // about once a second, so the time-out is meant for values of seconds or more.
  RetrySettings retry;
  TransportSettings transport;
  bool httpDebug = false;  // request and response headers (redacted) to debugOut
  DebugOut debugOut;       // null: standard output
};

struct ListBlobsOptions {
  std::string prefix;
  std::string delimiter;   // empty: flat listing
  int32_t maxResults = 0;  // 0: the service's default page size
  std::string marker;      // from the previous segment's nextMarker; opaque
};

struct DownloadOptions {
  int64_t blockSize = 0;  // bytes per ranged request; 0: kDefaultBlockSize
  int parallelism = 1;    // ranged requests at once
  // Check the bytes written: a whole download of a blob with a Content-MD5 against it (the
  // blocks hashed in offset order as they arrive), any other download range by range against
  // the digest the service sends for each (x-ms-range-get-content-md5; ranges of at most
  // kMaxRangeMd5Bytes). A mismatch is fetched again (the range, or the blob), as many tries as a
  // request has; then the download fails with a ContentMismatchError.
  bool verify = false;
  // The version the caller has already decided on (the -m check's properties): the download is
  // pinned to it from its first request, and an answer of another version fails it with a
  // VersionChangedError instead of starting it again.
  std::optional<ObjectVersion> pinnedTo{};
};

// The largest range for which the service sends the range's MD5.
inline constexpr int64_t kMaxRangeMd5Bytes = 4 * 1024 * 1024;

// What a download learned about the blob version whose bytes it wrote. Every request of one
// transfer is pinned to the version of its first answer (the properties answer of a download to
// the blob's end): later requests carry If-Match with its ETag, and every answer's ETag, size
// and Last-Modified are compared with it before its bytes are written (version_pin.h), as a
// store may ignore If-Match. An answer of another version starts the transfer again from that
// version (at most kMaxVersionRestarts times, then it fails with the VersionChangedError), so a
// blob replaced mid-transfer never mixes versions; these fields describe every byte written.
struct DownloadResult {
  int64_t written = 0;
  int64_t blobSize = -1;     // the blob's length as the answers state it; -1 when none was asked
  std::string etag;          // the "ETag" header as sent, quotes included; empty when none was sent
  std::string lastModified;  // the Last-Modified header as sent
  SysTime lastModifiedTime{};
  Metadata metadata;          // the blob's user metadata as that answer stated it
  bool verified = false;      // every byte written matched a digest the service gave
  std::string unverifiedWhy;  // when not verified: the reason, for the log
  // The service's refusal (416) of a range that starts at or beyond the blob's end: nothing was
  // transferred, which is no failure of the download itself. Null otherwise.
  Err rangeRefused;
};

// Produces an upload body piece by piece: fills buf with up to cap bytes and sets *got; *got 0
// means the end. An error ends the upload with that error.
using UploadReader = std::function<Err(char* buf, size_t cap, size_t* got)>;

struct UploadOptions {
  int64_t blockSize = 0;  // bytes per block; 0: kDefaultBlockSize
  int maxInFlight = 1;    // blocks being sent at once (each holds one block buffer), within
                          // blocksInFlight's bounds
  Metadata metadata;      // user metadata of the committed blob
  // Content-MD5 on every Put Block, and the whole body's MD5 as the blob's Content-MD5.
  bool contentChecks = contentChecksOn();
  // Called after every block is sent and before Put Block List makes them the blob; an error
  // fails the upload with nothing committed, so the previous blob stays. May be empty.
  std::function<Err()> beforeCommit;
};

class AzureContext {
 public:
  // Checks the options and builds the context. An invalid service URL or account key (not
  // Base64) is reported here, before any request is sent.
  static Err create(const AzureOptions& opts, std::shared_ptr<AzureContext>* out);

  ~AzureContext();
  AzureContext(const AzureContext&) = delete;
  AzureContext& operator=(const AzureContext&) = delete;

  // Cancels every call in flight and every later call. Idempotent.
  void cancel();
  bool cancelled() const;

  const ServiceUrl& serviceUrl() const { return url_; }
  const std::string& accountName() const { return account_; }
  // The full URL of a blob, as used for a copy source.
  std::string blobUrl(const std::string& container, const std::string& blob) const;

  // Containers.
  Err listContainers(const std::string& prefix, const std::string& marker, int32_t maxResults,
                     ContainerPage* out) const;
  Err createContainer(const std::string& container) const;
  Err deleteContainer(const std::string& container) const;

  // Blobs.
  Err getBlobProperties(const std::string& container, const std::string& blob,
                        BlobProperties* out) const;
  // Replaces the blob's user metadata. A non-empty ifMatch (an ETag, quotes included) makes the
  // service refuse the change (412) unless the blob still has that ETag. *etag (optional)
  // receives the blob's new ETag as the answer gives it.
  Err setBlobMetadata(const std::string& container, const std::string& blob,
                      const Metadata& metadata, const std::string& ifMatch = {},
                      std::string* etag = nullptr) const;
  // Starts a server-side copy of sourceUrl onto the blob. With empty metadata the copy keeps the
  // source's metadata. A non-empty sourceIfMatch travels as x-ms-source-if-match and a
  // sourceIfUnmodifiedSince as x-ms-source-if-unmodified-since (an HTTP date): the service
  // refuses the copy (412) unless the source still has that ETag and was not written after that
  // time, so that what is copied is the version the caller looked at.
  Err startCopyFromUrl(const std::string& container, const std::string& blob,
                       const std::string& sourceUrl, const Metadata& metadata,
                       const std::string& sourceIfMatch,
                       const std::optional<SysTime>& sourceIfUnmodifiedSince, CopyStart* out) const;
  // A non-empty ifMatch: the blob is deleted only while it still has that ETag (else 412).
  Err deleteBlob(const std::string& container, const std::string& blob,
                 const std::string& ifMatch = {}) const;
  // One segment of a listing; follow nextMarker for the next.
  Err listBlobs(const std::string& container, const ListBlobsOptions& opts, BlobPage* out) const;

  // Downloads bytes [offset, offset + count) of the blob into the open file fd, byte N of the
  // blob at file offset N, in blocks of opts.blockSize with opts.parallelism requests at once.
  // count 0 means to the end of the blob (its length is asked first); a range of 0 or fewer
  // bytes transfers nothing. The file is neither truncated nor extended beyond the bytes
  // written. A try broken mid-body is resumed from the next missing byte, so every byte is
  // written once. *written (optional) receives the number of bytes written.
  // Ranged answers are checked: an answer whose body does not start at the asked byte is
  // refused before anything is written, and a body that ends before the asked range or the
  // blob does fails the download. *result (optional) describes the version written; with
  // count 0 it comes from the properties answer that the length was taken from.
  Err downloadToFile(const std::string& container, const std::string& blob, int fd, int64_t offset,
                     int64_t count, const DownloadOptions& opts, DownloadResult* result) const;
  Err downloadToFile(const std::string& container, const std::string& blob, int fd, int64_t offset,
                     int64_t count, const DownloadOptions& opts, int64_t* written = nullptr) const;

  // The first answer of a download that also answers a lookup: the blob as the answer states
  // it (contentLength the blob's length, not the range's), before any byte is written. decide
  // sets *use to tell what becomes of the bytes: written into the file, kept in memory (a
  // small body: a link's target) or dropped; its error ends the download.
  enum class FirstAnswerUse { kWrite, kKeep, kDrop };
  // With kWrite it also sets *fd, the open file the bytes go to (at their own offsets).
  using FirstAnswer = std::function<Err(const BlobProperties& blob, FirstAnswerUse* use, int* fd)>;
  struct FirstRangeResult {
    bool decided = false;                        // decide ran
    FirstAnswerUse use = FirstAnswerUse::kDrop;  // what it answered
    bool kept = false;                           // kKeep: the whole range is in body
    std::string body;
    BlobProperties blob;  // the version it was shown
    int64_t written = 0;  // bytes written at offsets 0 upward
    bool verified = false;
    bool noRangeDigest = false;  // checked, but no try's answer had the range's digest
    std::string unverifiedWhy;
  };
  // One Get Blob of the blob's first `count` bytes (at most kMaxRangeMd5Bytes with verify, so
  // the service sends the range's MD5) whose answer also decides what happens (decide), then
  // writes them into the file decide names, at their own offsets. A try broken mid-body is resumed,
  // pinned by If-Match to the first answer's ETag, and every answer must be of its version; decide
  // runs once. Bytes not wanted are read and dropped when the range is small, so that the
  // connection stays usable, else the answer is abandoned (also one to keep). A blob without bytes
  // refuses every range: its properties are asked for instead. A failure before decide ran is the
  // answer's own (a missing blob's 404), for the caller to take as its lookup's.
  Err downloadFirstRange(const std::string& container, const std::string& blob, int64_t count,
                         bool verify, const FirstAnswer& decide, FirstRangeResult* out) const;

  // Downloads the whole blob into *body with one Download Blob request (a try broken mid-body
  // is resumed, pinned to the first answer's ETag). *props (optional) receives the answer's
  // ETag, Last-Modified, length and metadata. For small blobs: link targets, metadata blobs.
  Err downloadBlob(const std::string& container, const std::string& blob, std::string* body,
                   BlobProperties* props = nullptr) const;

  // Uploads everything the reader produces as a block blob (Put Block per block, then Put
  // Block List with the metadata), replacing any blob of that name. An empty body commits an
  // empty blob. *etag (optional) receives the committed blob's ETag as the service sent it.
  // With opts.contentChecks each Put Block carries its block's MD5 (hashed by the thread that
  // sends it), so the service refuses a block changed on the way (Md5Mismatch, retried like a
  // body cut short; an answer naming another MD5 fails with a ContentMismatchError), and the
  // commit sets the blob's Content-MD5 to the MD5 of the whole body, hashed in order as the
  // reader produced it.
  Err uploadStream(const std::string& container, const std::string& blob,
                   const UploadReader& reader, const UploadOptions& opts,
                   std::string* etag = nullptr) const;

  // Readers for uploadStream: sequential reads of an open file (the caller keeps fd open), and
  // a text held in memory.
  static UploadReader fileReader(int fd);
  static UploadReader stringReader(std::string data);

 private:
  struct CancelState {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;
  };

  // One logical request: what is signed and sent on every try.
  struct Call {
    std::string method;
    std::string path;       // encoded request path
    QueryList query;        // decoded names and values
    HeaderList headers;     // request-specific headers (signed)
    bool hasBody = false;   // sends Content-Length (0 for an empty body)
    std::string_view body;  // must outlive execute
    // Called before each try to add headers that change between tries (a resumed Range).
    std::function<void(HeaderList&)> perTry;
    BodySink sink;  // body of a 2xx answer; null keeps it in the response
    // Stops a try at once when true (another part of the same transfer failed).
    std::function<bool()> abortIf;
  };

  AzureContext(ServiceUrl url, std::string account, AccountKey key, const AzureOptions& opts);

  // One transfer of downloadToFile, every answer admitted to *pin (pinned from the start on a
  // transfer that starts again).
  Err downloadPinned(const std::string& container, const std::string& blob, int fd, int64_t offset,
                     int64_t count, const DownloadOptions& opts, VersionPin* pin,
                     DownloadResult* result) const;
  // Runs a call with signing, the per-try deadline, retries and error conversion. Returns null
  // only for a 2xx answer, which is left in *resp.
  Err execute(const Call& call, HttpResponse* resp) const;
  // Sleeps for d unless cancelled first; false when cancelled.
  bool pause(std::chrono::milliseconds d) const;
  Err errorFromResponse(const HttpResponse& resp) const;
  // Fills the properties from an answer's headers (HEAD or GET of a blob).
  static Err propertiesFromResponse(HttpResponse& resp, BlobProperties* out);
  // Adds x-ms-meta-NAME headers. A name or value that cannot travel in a header (line break,
  // NUL; a name with blanks or ":") is refused, as the service refuses malformed metadata.
  static Err metadataHeaders(const Metadata& md, HeaderList* h);

  ServiceUrl url_;
  std::string account_;
  AccountKey key_;
  RetrySettings retry_;
  std::shared_ptr<CancelState> cancel_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace bf::azure
