#include "src/ops/azure/lookup_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "src/fsside/metadata_schema.h"
#include "src/ops/azure/download.h"
#include "src/ops/azure/lookup.h"
#include "src/ops/azure/metadata_apply.h"
#include "src/ops/common/download_end.h"
#include "src/ops/common/one_request_entry.h"
#include "src/util/pathname.h"

namespace bf {

Err azLookupAndDownload(const config& c, AzureConnection& conn, const std::string& entryPath,
                        int dirFd, bool wantData, bool* alreadyCached, bool* downloaded,
                        bool* linkMade, const std::function<Err()>& entryMade) {
  using Use = AzFirstAnswerStep::Use;
  *downloaded = false;
  const config dl = stampingRecord(c);
  auto lookUp = [&](const Err& answerErr, const azure::BlobProperties& answer,
                    const std::string* linkTarget) {
    return c.prefetchMeta ? azGetobjmetatsFromAnswer(c, conn, entryPath, dirFd, alreadyCached,
                                                     answerErr, answer, linkTarget, linkMade)
                          : azLookuptsFromAnswer(c, conn, answerErr, answer, alreadyCached);
  };
  AzFirstAnswerStep step;
  // A link blob with -P: its entry needs the body (the link's target), so it is made once the
  // (small) body is in.
  bool linkLater = false;
  step.decide = [&](const azure::BlobProperties& blob, Use* use) -> Err {
    if (c.prefetchMeta && blob.metadata.count(meta::kAzureSymlink) != 0) {
      linkLater = true;
      *use = Use::kKeep;
      return nullptr;
    }
    if (Err e = lookUp(nullptr, blob, nullptr)) return e;
    if (entryMade) {
      if (Err e = entryMade()) return e;
    }
    *use = wantData && !*alreadyCached && isRegularEntry(c, dirFd) ? Use::kWrite : Use::kDrop;
    return nullptr;
  };
  Err err = azDownloadInDirAnswering(dl, conn, dirFd, &step);
  if (!step.decided && step.answerError) return lookUp(step.answerError, {}, nullptr);
  if (linkLater && !err) {
    // The target as the answer delivered it, or (a body too long to keep) fetched again.
    err = lookUp(nullptr, step.blob, step.bodyKept ? &step.body : nullptr);
    if (!err && entryMade) err = entryMade();
  }
  *downloaded = step.fetched;
  return err;
}

}  // namespace bf
