#include "src/frontend/runner.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "src/connections/request_connection.h"
#include "src/errors/exit_status.h"
#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/frontend/cmdline.h"
#include "src/frontend/dispatch.h"
#include "src/log/errorlog.h"
#include "src/request/operations.h"

namespace bf {
namespace {

std::atomic<bool> stdinIsRequestStream{false};

// Flushes a downloaded file that stays open for the server and logs which file it is.
void handOverFile(const config& c) {
  FileSlot* slot = c.cfile;
  if (slot->file.valid()) ::fsync(slot->file.get());
  std::string shown = slot->file.valid() ? Sprintf("%v (fd %v)", slot->path, slot->file.get())
                                         : std::string("<nil>");
  Debuglog(c.elogInfo.get(), "File to be closed : %v", shown);
}

// A line that names the region of the bucket that the store answered about, when the store
// names one that is not the region the request was signed for (or, with 301, not served by the
// endpoint at all); empty for any other failure. The store's code alone (PermanentRedirect,
// AuthorizationHeaderMalformed) does not say what to change.
std::string bucketRegionLine(const Err& err, const std::string& endpoint) {
  const S3Error* s3 = findAs<S3Error>(err);
  if (s3 == nullptr || s3->bucketRegion().empty()) return "";
  const std::string& region = s3->bucketRegion();
  // Every call of the operations names its bucket; this covers one that would not.
  const std::string bucket = s3->bucket().empty() ? "of the request" : s3->bucket();
  if (region != s3->signedRegion()) {
    return Sprintf("bucket %v is in region %v, not in %v: give -r %v", bucket, region,
                   s3->signedRegion(), region);
  }
  if (s3->httpStatus() == 301) {
    return Sprintf(
        "bucket %v is in region %v, which the endpoint %v does not serve: give an "
        "endpoint of that region",
        bucket, region, endpoint);
  }
  return "";
}

}  // namespace

void setStdinIsRequestStream(bool yes) {
  stdinIsRequestStream.store(yes, std::memory_order_relaxed);
}

Err ZELTransfer(config& c, const std::vector<std::string>& args) {
  Err err = parseCmdLine(args, c);
  if (isHelpRequested(err)) return nullptr;
  if (err) return err;
  if (c.interactive) {
    // The key lines would come from the request stream: keys would be answered as requests and
    // requests swallowed as keys.
    if (stdinIsRequestStream.load(std::memory_order_relaxed)) {
      return invalidRequest(
          "-interactive is not supported when requests are read from standard input!");
    }
    if (Err e = parseInputPipe(c)) return e;
  }
  // help and version have printed their texts and need no store: no connection is built, so
  // they work without an endpoint.
  if (c.operation == kOpHelp || c.operation == kOpVersion) return nullptr;
  RequestConnection conn;
  if (Err e = obtainConnection(c, &conn)) return e;
  return dispatchOperation(c, conn);
}

int ZELTransferExitWithIntStatus(const std::string& reqId, const std::vector<std::string>& args,
                                 FileSlot* slot) {
  config c{};
  c.maxRetries = 3;
  c.elogInfo = std::make_shared<ErrorLogInfo>();
  c.elogInfo->ReqIdStr = reqId;
  c.keyInfo = std::make_shared<keyinfo>();
  c.cfile = slot;

  Err err = ZELTransfer(c, args);

  if (c.cfile) handOverFile(c);
  const ErrorLogInfo* log = c.elogInfo.get();
  if (!err) {
    Debuglog(log, "request completed");
    return 0;
  }
  if (const TransferError* te = asTransferError(err)) {
    const std::string region = bucketRegionLine(err, c.endPoint);
    if (te->IsCritical()) {
      Errorlog(log, te->Error());
      if (!region.empty()) Errorlog(log, region);
    } else {
      Debuglog(log, te->Error());
      if (!region.empty()) Debuglog(log, region);
    }
    int code = te->ExitCode();
    if (code == kExitAccessRefused || code == kExitUnclassified) dropConnection(c, err);
    return code;
  }
  Errorlog(log, err->text());
  return kExitUnclassified;
}

}  // namespace bf
