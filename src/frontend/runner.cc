#include "src/frontend/runner.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "src/connections/request_connection.h"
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
    if (te->IsCritical()) {
      Errorlog(log, te->Error());
    } else {
      Debuglog(log, te->Error());
    }
    int code = te->ExitCode();
    if (code == 147 || code == 235) dropConnection(c);
    return code;
  }
  Errorlog(log, err->text());
  return 235;
}

}  // namespace bf
