// The Azure download of one blob, or one byte range of it, into a cached file: the blob
// service client fetches blocks in parallel and writes each at its own offset of the open
// target file; the file is then stamped with the ETag and time of the version whose bytes were
// written, optionally gets the blob's metadata, and optionally a temporary file is renamed into
// place. With -rename the temporary file takes the cached file's permission bits and, for a
// ranged download, starts as a copy of its bytes.
//
// The range that goes on the wire is worked out here from the request's -offset and -length (the
// newer-object check can make a ranged request a whole one); the request record is only read. In
// server mode the written file is left open in the caller's file slot (c.cfile) for the runner to
// flush.
//
// Runs on the request's thread; the transfer runs on the client's parallel workers. Several
// downloads of different files may run at once (the bulk download does so).
#pragma once

#include <functional>
#include <string>

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/platform/azure/azure_context.h"
#include "src/request/config.h"

namespace bf {

// Returns none or one TransferError, or the plain system error when the target cannot be
// opened or created.
Err azDownload(const config& c, AzureConnection& conn);

// azDownload, with the cached file (and a temporary file of -rename) opened, renamed and removed
// by its last element in the directory dirFd, which the caller resolved without links and keeps
// open: the bulk download's form.
Err azDownloadInDir(const config& c, AzureConnection& conn, int dirFd);

// A whole download in place whose first answer also answers a lookup (the bulk download's one
// request per blob): decide sees the blob as that answer's headers state it before any byte is
// written, makes the entry from it, and says what becomes of the first range's bytes. Written:
// the cached file is opened then, and the rest of the blob follows pinned to that version, so
// that an answer of another version fails the download rather than mixing or starting again;
// the file is stamped with that version. Kept: a small body is held in body. Dropped: nothing is
// written or stamped.
struct AzFirstAnswerStep {
  using Use = azure::AzureContext::FirstAnswerUse;
  std::function<Err(const azure::BlobProperties& blob, Use* use)> decide;
  // Outcomes:
  bool decided = false;  // decide ran, on blob
  azure::BlobProperties blob;
  bool fetched = false;   // the blob was written and stamped
  Err answerError;        // the first request's own failure, when it failed before decide ran
  bool bodyKept = false;  // the whole body is in body (Use::kKeep)
  std::string body;
};

// azDownloadInDir with an AzFirstAnswerStep. No -offset, -length, -m, -O or -rename.
Err azDownloadInDirAnswering(const config& c, AzureConnection& conn, int dirFd,
                             AzFirstAnswerStep* step);

}  // namespace bf
