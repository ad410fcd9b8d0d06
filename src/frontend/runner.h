// The request runner: one request from arguments to exit status, in either mode.
//
// ZELTransferExitWithIntStatus builds a fresh config record, runs ZELTransfer (parse, keys,
// connection, dispatch), logs the outcome, hands a downloaded file over to the caller's slot and
// returns the exit status. Safe to call from many threads at once: each call has its own record;
// the connection caches and the log are the only shared state.
#pragma once

#include <string>
#include <vector>

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/request/file_slot.h"

namespace bf {

int ZELTransferExitWithIntStatus(const std::string& reqId, const std::vector<std::string>& args,
                                 FileSlot* slot);

Err ZELTransfer(config& c, const std::vector<std::string>& args);

// Process-wide: standard input carries the request stream of the server, so -interactive (which
// reads key lines from standard input) is refused. Set once before any request runs.
void setStdinIsRequestStream(bool yes);

}  // namespace bf
