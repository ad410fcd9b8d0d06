#include "src/ops/s3/lookup_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "src/fsside/metadata_schema.h"
#include "src/ops/common/download_end.h"
#include "src/ops/common/one_request_entry.h"
#include "src/ops/s3/download.h"
#include "src/ops/s3/lookup.h"
#include "src/ops/s3/metadata_apply.h"
#include "src/util/pathname.h"

namespace bf {

Err lookupAndDownload(const config& c, S3Connection& conn, const std::string& entryPath, int dirFd,
                      bool wantData, bool* alreadyCached, bool* downloaded, bool* linkMade,
                      const std::function<Err()>& entryMade) {
  *downloaded = false;
  const config dl = stampingRecord(c);
  auto lookUp = [&](const Err& answerErr, const ObjectInfo& answer) {
    return c.prefetchMeta ? getobjmetatsFromAnswer(c, conn, entryPath, dirFd, alreadyCached,
                                                   answerErr, answer, nullptr, linkMade)
                          : lookuptsFromAnswer(c, conn, answerErr, answer, alreadyCached);
  };
  FirstAnswerStep step;
  step.emptyExpected = !wantData && meta::isDirectoryObjectName(c.objectName);
  // A link object with -P: its entry needs the body (the link's target), so it is made once the
  // (small) body is in.
  std::optional<ObjectInfo> linkAnswer;
  step.decide = [&](const ObjectInfo& answer, const ObjectVersion& version, bool* wanted) -> Err {
    // The headers of a ranged answer describe its part; the lookup needs the object's size.
    ObjectInfo whole = answer;
    if (version.size >= 0) whole.contentLength = version.size;
    if (c.prefetchMeta && whole.metadata.count(meta::kCanonSymlink) != 0) {
      linkAnswer = whole;
      step.keepBody = true;
      *wanted = false;
      return nullptr;
    }
    if (Err e = lookUp(nullptr, whole)) return e;
    if (entryMade) {
      if (Err e = entryMade()) return e;
    }
    *wanted = wantData && !*alreadyCached && isRegularEntry(c, dirFd);
    return nullptr;
  };
  Err err = downloadInDirAnswering(dl, conn, dirFd, &step);
  if (!step.decided && step.answerError) return lookUp(step.answerError, ObjectInfo{});
  if (linkAnswer && !err) {
    // The target as the answer delivered it, or (a body too long to keep) fetched again.
    err = getobjmetatsFromAnswer(c, conn, entryPath, dirFd, alreadyCached, nullptr, *linkAnswer,
                                 step.bodyKept ? &step.body : nullptr, linkMade);
    if (!err && entryMade) err = entryMade();
  }
  *downloaded = step.fetched;
  return err;
}

}  // namespace bf
