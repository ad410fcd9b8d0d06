#include "src/platform/s3/managed_download.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/platform/s3/download_digest.h"
#include "src/platform/s3/etag_digest.h"
#include "src/platform/s3/part_math.h"
#include "src/platform/s3/run_coalescer.h"
#include "src/platform/version_pin.h"
#include "src/util/ordered_md5.h"
#include "src/util/thread_start.h"

namespace bf {
namespace {

// One worker's buffer for gathering a body's pieces into runs (see RunCoalescer), allocated on
// the worker's first use and reused for all its parts. Memory refused means no gathering.
class RunBuffer {
 public:
  explicit RunBuffer(size_t size) : size_(size) {}
  char* get() {
    if (!buf_ && size_ > 0) buf_.reset(new (std::nothrow) char[size_]);
    return buf_.get();
  }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  std::unique_ptr<char[]> buf_;
};

// Sees every byte of a body, in order, before it is written (the digests' hook).
using Tap = std::function<Err(const char* data, size_t n)>;

// Fetches [range] (or everything) and writes it at base, base+1, ... through w, in runs gathered
// in buf, each piece shown to tap (when set) first. The gathered rest is written also when the
// transfer fails, as every received byte was before gathering; the transfer's failure comes
// first.
Err fetchInto(S3Client& c, const GetObjectInput& in, PositionedWriter* w, int64_t base,
              std::atomic<int64_t>* written, ObjectInfo* info, RunBuffer* buf,
              const Tap& tap = nullptr) {
  RunCoalescer runs(w, base, buf->get(), buf->size());
  BodySink sink = [&](const char* d, size_t n) -> Err {
    if (tap) {
      if (Err e = tap(d, n)) return e;
    }
    return runs.add(d, n);
  };
  ObjectInfo local;
  Err e = c.getObject(in, sink, info ? info : &local);
  Err fe = runs.flush();
  *written += runs.handedOver();
  return e ? e : fe;
}

bool isInvalidRange(const Err& e) {
  auto* s = findAs<S3Error>(e);
  return s && (s->code() == "InvalidRange" || s->httpStatus() == 416);
}

// The store refused a request carrying the pinned ETag as If-Match: the object was replaced.
bool isPreconditionFailed(const Err& e) {
  auto* s = findAs<S3Error>(e);
  return s && (s->code() == "PreconditionFailed" || s->httpStatus() == 412);
}

// Runs task(i, buffer) for every i in [0, count) on up to `workers` threads, the calling thread
// (with its buffer `own`) among them; each other thread has a buffer of runBytes. After the first
// failure no task is started and onFail runs once (to release tasks waiting on each other); that
// failure is returned. A thread the system refuses only means fewer workers: the tasks are
// shared out through one counter, so whoever runs takes them all.
Err runTasks(size_t count, int workers, size_t runBytes, RunBuffer* own,
             const std::function<Err(size_t, RunBuffer*)>& task,
             const std::function<void()>& onFail = nullptr) {
  if (count == 0) return nullptr;
  workers = std::max(1, workers);
  if (static_cast<size_t>(workers) > count) workers = static_cast<int>(count);
  std::atomic<size_t> next{0};
  std::mutex mu;
  Err firstErr;
  std::atomic<bool> failed{false};
  auto work = [&](RunBuffer* buf) {
    for (;;) {
      if (failed) return;
      size_t i = next++;
      if (i >= count) return;
      if (Err e = task(i, buf)) {
        std::lock_guard<std::mutex> g(mu);
        if (!firstErr) {
          firstErr = e;
          failed = true;
          if (onFail) onFail();
        }
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  for (int t = 1; t < workers; ++t) {
    std::thread th;
    if (startThread(&th, [&work, runBytes] {
          RunBuffer buf(runBytes);
          work(&buf);
        }) != nullptr) {
      break;
    }
    threads.push_back(std::move(th));
  }
  work(own);
  for (auto& t : threads) t.join();
  return firstErr;
}

// An answer whose ETag has the form of a digest with characters no digest has: damaged on its
// way. Fetched again like bytes that differ from their digest, from no pinned version (the
// damaged ETag is no version to pin); when every try is damaged, the download fails with it.
class DamagedAnswerError : public ContentMismatchError {
 public:
  using ContentMismatchError::ContentMismatchError;
};

// The store told part lengths that are not the even ones a try hashed on: the next try hashes on
// the told ones (the same version), which does not count as a mismatch.
class UnevenPartsError : public Error {
 public:
  std::string text() const override {
    return "the object's parts are not even: hashing on the lengths the store tells";
  }
};

// The answer for part `n` of a multipart object (HEAD ?partNumber=n), of the pinned version.
Err askPart(S3Client& c, const GetObjectInput& in, VersionPin* pin, int n, int parts,
            PartAnswer* out) {
  ObjectInfo head;
  if (Err e = c.headObjectPart({in.bucket, in.key}, n, pin->etag(), &head)) return e;
  // Its length is the part's, but its ETag is the object's.
  ObjectVersion headVersion;
  headVersion.etag = head.etag;
  if (Err ve = pin->admit(headVersion)) return ve;
  *out = PartAnswer{};
  out->length = head.contentLength;
  out->counted = findHeader(head.headers, "x-amz-mp-parts-count") == std::to_string(parts);
  if (std::optional<ContentRange> cr = parseContentRange(head.contentRange)) {
    out->first = cr->first;
    out->objectSize = cr->total;
    // A range that is not the part's length describes another part.
    if (cr->length() != out->length) out->counted = false;
  }
  return nullptr;
}

Err partsContradict(const std::string& what) {
  return std::make_shared<ContentMismatchError>("the store's part lengths contradict the object: " +
                                                what);
}

// The ETag the received bytes give compared with the object's.
Err compareEtag(const std::string& objectEtag, const std::string& received) {
  if (sameEtag(objectEtag, received)) return nullptr;
  return ContentMismatchError::received("object", std::string(unquotedEtag(objectEtag)),
                                        std::string(unquotedEtag(received)));
}

}  // namespace

// One try of a download: its requests, all pinned to one version.
struct ManagedDownloader::Try {
  Try(PositionedWriter* writer, const GetObjectInput& input,
      const std::optional<ObjectVersion>& start, const FirstAnswerHook* firstAnswer)
      : w(writer), in(input), pin(start), hook(firstAnswer) {
    in.pin = &pin;
  }
  // Shows the first answer to the hook, once per try.
  Err answered() {
    if (hook == nullptr || hooked) return nullptr;
    hooked = true;
    return (*hook)(info, pin.version());
  }
  PositionedWriter* w;
  GetObjectInput in;  // every request of the try is made from it, pinned to pin
  std::atomic<int64_t> total{0};
  ObjectInfo info;  // the answer that delivered the first bytes
  DownloadCheck check;
  VersionPin pin;
  const FirstAnswerHook* hook;
  bool hooked = false;
  // The part lengths the store told for the pinned version, learned by an earlier try (empty:
  // not known); kept across the tries of one version.
  std::vector<int64_t>* partLengths = nullptr;
};

Err ManagedDownloader::download(PositionedWriter* w, const GetObjectInput& in, int64_t* written,
                                ObjectInfo* answer, DownloadCheck* check,
                                const FirstAnswerHook* firstAnswer) const {
  DownloadCheck unusedCheck;
  DownloadCheck& chk = check ? *check : unusedCheck;
  chk = DownloadCheck{};
  // A range of an object has no digest of its own.
  const bool ranged = !in.range.empty();
  // Bytes that differ from the digest are fetched again like a broken body, pinned to the
  // version they came from. An answer of another version starts the download again from that
  // version; a refused If-Match (the object replaced, on a store that honours it) starts it
  // again from whatever version answers first.
  // A damaged answer is fetched again as often, also for a range.
  const int tries = opts_.verify ? std::max(1, client_->options().maxRetries + 1) : 1;
  int mismatches = 0;
  int restarts = 0;
  // The part lengths the store told for the version of the next try, once a try found that they
  // are not even (at most once per version).
  bool unevenLearned = false;
  std::vector<int64_t> partLengths;
  std::optional<ObjectVersion> start = opts_.pinnedTo;
  for (;;) {
    Try t(w, in, start, firstAnswer);
    t.partLengths = &partLengths;
    Err e;
    if (ranged) {
      RunBuffer buf(static_cast<size_t>(std::max<int64_t>(opts_.runSize, 0)));
      // A range has no digest to check, but its ETag names the version the stamp names: a
      // damaged one is refused before the first byte is written.
      bool looked = false;
      auto damaged = [&]() -> Err {
        if (looked || !opts_.verify) return nullptr;
        looked = true;
        const DigestPlan plan = digestPlanFor(t.info.etag, t.info.headers);
        if (plan.kind != DigestPlan::Kind::kDamaged) return nullptr;
        return std::make_shared<DamagedAnswerError>("an answer for the object: " + plan.why);
      };
      Tap firstTap = [&](const char*, size_t) -> Err {
        if (Err de = damaged()) return de;
        return firstAnswer ? t.answered() : nullptr;
      };
      e = fetchInto(*client_, t.in, w, 0, &t.total, &t.info, &buf, firstTap);
      if (!e) e = damaged();
      if (!e) e = t.answered();
      t.check.why = opts_.verify ? "a byte range of an object has no digest to check"
                                 : "content checks are off";
    } else {
      e = downloadOnce(&t);
    }
    if (written) *written = t.total;
    if (answer) {
      t.info.contentLength = t.pin.version().size;
      *answer = t.info;
    }
    chk = t.check;
    if (!e) return nullptr;
    std::string why;
    if (findAs<DamagedAnswerError>(e) != nullptr) {
      if (++mismatches >= tries) return e;
      start = opts_.pinnedTo;
      partLengths.clear();
      unevenLearned = false;
      why = "damaged answer on try " + std::to_string(mismatches) + " of " + std::to_string(tries);
    } else if (findAs<UnevenPartsError>(e) != nullptr && !unevenLearned) {
      unevenLearned = true;
      start = t.pin.version();
      why = "starting again on the parts' own boundaries";
    } else if (findAs<ContentMismatchError>(e) != nullptr) {
      if (++mismatches >= tries) return e;
      start = t.pin.version();
      why = "content check failed on try " + std::to_string(mismatches) + " of " +
            std::to_string(tries);
    } else if (const auto* vc = findAs<VersionChangedError>(e)) {
      if (restarts >= kMaxVersionRestarts || opts_.pinnedTo) return e;
      ++restarts;
      start = vc->answer();
      partLengths.clear();
      unevenLearned = false;
      why = "starting again (" + std::to_string(restarts) + " of " +
            std::to_string(kMaxVersionRestarts) + ")";
    } else if (isPreconditionFailed(e) && t.pin.pinned()) {
      if (restarts >= kMaxVersionRestarts || opts_.pinnedTo) return e;
      ++restarts;
      start.reset();
      partLengths.clear();
      unevenLearned = false;
      why = "the object was replaced; starting again (" + std::to_string(restarts) + " of " +
            std::to_string(kMaxVersionRestarts) + ")";
    } else {
      return e;
    }
    if (client_->http().debugEnabled()) {
      client_->http().debugText("* " + why + ": " + e->text() + "\n");
    }
  }
}

Err ManagedDownloader::downloadOnce(Try* t) const {
  S3Client& c = *client_;
  const int64_t runSize = opts_.runSize > 0 ? opts_.runSize : 0;
  const int64_t ps = opts_.partSize > 0 ? opts_.partSize : 8 * 1024 * 1024;
  const int workers = std::max(1, opts_.concurrency);
  // A run never spans more than one part.
  const size_t partRun = static_cast<size_t>(std::min(runSize, ps));
  // The calling thread's buffer serves the first part and then its share of the others.
  RunBuffer ownBuf(partRun);

  // The first part tells the object's ETag before its first byte: from then on its bytes are
  // hashed when the ETag is a digest.
  DigestPlan plan;
  bool decided = false;
  auto decide = [&] {
    decided = true;
    if (opts_.verify) {
      plan = digestPlanFor(t->info.etag, t->info.headers);
    } else {
      plan.why = "content checks are off";
    }
  };
  Md5 lead;
  // A damaged ETag is refused before the first byte is written.
  auto damaged = [&]() -> Err {
    if (plan.kind != DigestPlan::Kind::kDamaged) return nullptr;
    return std::make_shared<DamagedAnswerError>("an answer for the object: " + plan.why);
  };
  Tap leadTap = [&](const char* d, size_t n) -> Err {
    if (Err he = t->answered()) return he;
    if (!decided) decide();
    if (Err de = damaged()) return de;
    if (plan.kind != DigestPlan::Kind::kNone) lead.update(d, n);
    return nullptr;
  };
  GetObjectInput first = t->in;
  if (!opts_.wholeFirstRequest) first.range = rangeHeader(0, ps - 1);
  Err e = fetchInto(c, first, t->w, 0, &t->total, &t->info, &ownBuf, leadTap);
  if (e && isInvalidRange(e) && t->total == 0) {
    // A range of an empty object is unsatisfiable: ask again for the whole (empty) object.
    GetObjectInput whole = t->in;
    whole.range.clear();
    e = fetchInto(c, whole, t->w, 0, &t->total, &t->info, &ownBuf, leadTap);
  }
  if (e) return e;
  if (Err he = t->answered()) return he;
  if (!decided) decide();
  if (Err de = damaged()) return de;
  // A 206 answer to the first part states the object's size, which the pin holds; a 200 answer
  // was the whole object.
  const int64_t pinnedSize = t->pin.version().size;
  const bool inParts = !t->info.contentRange.empty() && pinnedSize >= 0;
  const int64_t objectSize = inParts ? pinnedSize : t->total.load();
  const int64_t leadBytes = t->total;
  std::vector<ByteRange> rest = inParts ? downloadParts(pinnedSize, ps) : std::vector<ByteRange>{};
  // Every later part must come from the version whose first part was written: t->in carries
  // the pin, which every answer is checked against.
  const GetObjectInput& later = t->in;

  // The parts after the first as they are, with no digest.
  auto fetchPlain = [&](const std::vector<ByteRange>& ranges) -> Err {
    return runTasks(ranges.size(), workers, partRun, &ownBuf, [&](size_t i, RunBuffer* buf) {
      GetObjectInput part = later;
      part.range = rangeHeader(ranges[i].first, ranges[i].last);
      return fetchInto(c, part, t->w, ranges[i].first, &t->total, nullptr, buf);
    });
  };

  if (plan.kind == DigestPlan::Kind::kNone) {
    t->check.why = plan.why;
    return fetchPlain(rest);
  }

  if (plan.kind == DigestPlan::Kind::kWhole) {
    // The other parts are hashed in offset order after the first, each by its own worker.
    OrderedMd5 ordered(lead, rest.size(), static_cast<size_t>(workers), static_cast<size_t>(ps));
    if (Err re = runTasks(
            rest.size(), workers, partRun, &ownBuf,
            [&](size_t i, RunBuffer* buf) -> Err {
              if (!ordered.admit(i)) return nullptr;  // another part failed
              GetObjectInput part = later;
              part.range = rangeHeader(rest[i].first, rest[i].last);
              Err fe = fetchInto(c, part, t->w, rest[i].first, &t->total, nullptr, buf,
                                 [&](const char* d, size_t n) { return ordered.add(i, d, n); });
              if (!fe) ordered.complete(i);
              return fe;
            },
            [&] { ordered.abandon(); })) {
      return re;
    }
    std::optional<Md5Digest> digest = ordered.finish();
    if (!digest) return newError("the object's digest is incomplete");
    if (Err ce = compareEtag(t->info.etag,
                             plan.parts == 1 ? multipartEtagOf({*digest}) : md5Etag(*digest)))
      return ce;
    t->check.verified = true;
    return nullptr;
  }

  // A multipart ETag: the parts on the object's own boundaries, part 1 continuing the first
  // range when that lies inside it. A store that answers for single parts tells their lengths:
  // part 1's and the last one's show whether the parts are even (the usual upload); when they
  // are not, every part's length is asked. A store that tells lengths that contradict each other
  // or the object fails the try (to be tried again), never checks less.
  std::vector<int64_t> lengths;
  bool told = false;         // the store tells part lengths
  bool evenAssumed = false;  // told part 1 and the last one; the ones between taken as even
  auto askAll = [&](const PartAnswer& firstPart, const PartAnswer& lastPart) -> Err {
    std::vector<PartAnswer> answers(static_cast<size_t>(plan.parts));
    answers.front() = firstPart;
    answers.back() = lastPart;
    if (Err ae = runTasks(answers.size() - 2, workers, 0, &ownBuf, [&](size_t i, RunBuffer*) {
          return askPart(c, t->in, &t->pin, static_cast<int>(i) + 2, plan.parts, &answers[i + 1]);
        })) {
      if (findAs<VersionChangedError>(ae) != nullptr) return ae;
      return partsContradict("a part's length could not be asked: " + ae->text());
    }
    if (std::optional<std::string> bad = partLengthsContradiction(objectSize, plan.parts, answers))
      return partsContradict(*bad);
    lengths.clear();
    for (const PartAnswer& a : answers) lengths.push_back(a.length);
    return nullptr;
  };
  PartAnswer firstPart, lastPart;
  if (!t->partLengths->empty()) {
    lengths = *t->partLengths;
    told = true;
  } else if (Err he = askPart(c, t->in, &t->pin, 1, plan.parts, &firstPart)) {
    if (findAs<VersionChangedError>(he) != nullptr) return he;
  } else if (firstPart.counted) {
    told = true;
    if (Err le = askPart(c, t->in, &t->pin, plan.parts, plan.parts, &lastPart)) {
      if (findAs<VersionChangedError>(le) != nullptr) return le;
      return partsContradict("part 1's length was told, the last part's not: " + le->text());
    }
    const bool endsFit = lastPart.counted && firstPart.length > 0 && lastPart.length > 0 &&
                         (!firstPart.first || *firstPart.first == 0) &&
                         (!lastPart.first || *lastPart.first == objectSize - lastPart.length) &&
                         (!firstPart.objectSize || *firstPart.objectSize == objectSize) &&
                         (!lastPart.objectSize || *lastPart.objectSize == objectSize);
    if (endsFit && evenPartsMakeUp(objectSize, plan.parts, firstPart.length, lastPart.length)) {
      evenAssumed = true;
      lengths.assign(static_cast<size_t>(plan.parts - 1), firstPart.length);
      lengths.push_back(lastPart.length);
    } else if (Err ae = askAll(firstPart, lastPart)) {
      return ae;
    }
  }
  const int64_t maxParts =
      opts_.ownMaxUploadParts > 0 ? opts_.ownMaxUploadParts : kMaxUploadPartsLimit;
  const int64_t own = uploadPartSize(objectSize, ps, maxParts);
  // Not told by the store: a size that the object's shape leaves (this installation's uploads'
  // own, else one that merely fits). A merely fitting size's composed ETag may differ from a
  // correct object's, so a difference then leaves the object unverified instead of refusing it.
  bool guessed = false;
  if (!told) {
    const std::optional<int64_t> partSize = multipartPartSize(objectSize, plan.parts, 0, own);
    if (!partSize) {
      t->check.why = "the sizes of its " + std::to_string(plan.parts) + " parts are unknown";
      return fetchPlain(rest);
    }
    guessed = *partSize != own;
    for (int64_t off = 0; off < objectSize; off += *partSize) {
      lengths.push_back(std::min(*partSize, objectSize - off));
    }
  }
  std::vector<ByteRange> parts;
  for (int64_t off = 0; const int64_t len : lengths) {
    parts.push_back({off, off + len - 1});
    off += len;
  }
  const bool seeded = leadBytes <= parts[0].length();
  if (seeded) {
    parts[0].first = leadBytes;
  } else {
    t->total -= leadBytes;  // fetched again below, on the parts' boundaries
  }
  std::vector<Md5Digest> digests(parts.size());
  if (Err re =
          runTasks(parts.size(), workers, partRun, &ownBuf, [&](size_t i, RunBuffer* buf) -> Err {
            Md5 m = i == 0 && seeded ? lead : Md5();
            if (parts[i].length() > 0) {
              GetObjectInput part = later;
              part.range = rangeHeader(parts[i].first, parts[i].last);
              if (Err fe = fetchInto(c, part, t->w, parts[i].first, &t->total, nullptr, buf,
                                     [&](const char* d, size_t n) {
                                       m.update(d, n);
                                       return Err();
                                     })) {
                return fe;
              }
            }
            digests[i] = m.finish();
            return nullptr;
          })) {
    return re;
  }
  if (Err ce = compareEtag(t->info.etag, multipartEtagOf(digests))) {
    if (evenAssumed) {
      // The parts between the first and the last may differ and add up the same: asked now.
      const std::vector<int64_t> assumed = lengths;
      if (Err ae = askAll(firstPart, lastPart)) return ae;
      if (lengths == assumed) return ce;
      *t->partLengths = lengths;
      return std::make_shared<UnevenPartsError>();
    }
    if (!guessed) return ce;
    t->check.why = "the sizes of its " + std::to_string(plan.parts) +
                   " parts are not known (the store does not tell them), and parts of " +
                   std::to_string(lengths.front()) + " bytes do not give its ETag";
    return nullptr;
  }
  t->check.verified = true;
  return nullptr;
}

}  // namespace bf
