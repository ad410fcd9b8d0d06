// The bulk download "downloadall": fills a fileset (or the part under -prefix) from a bucket, or
// brings in the entries a caller's list file names. Without a list file the bucket is first
// listed, names only, into a temporary list under /var/krov/tmp. The store is reached only
// through the StoreRoutines table that dispatch hands in. Workers (at most 128) share
// the list through one reader under one lock; for each line a worker derives the cache path,
// creates missing parent directories from the top down, looks the entry up (or applies its
// metadata with -P), downloads the data when needed, applies -uid/-gid/-perm and counts the
// outcome. Entry failures are counted (and listed in the failed-list file with -failed-list);
// they never fail the request.
//
// Resources: each worker has its own config copy and its own file slot, closed after every
// entry, so the descriptors in use are bounded by the workers, never by the list. Memory is
// bounded the same way: one list line and one entry's download buffers per worker.
//
// Runs on the request's thread; the workers are joined before it returns, on every path.
#pragma once

#include "src/connections/connection_handle.h"
#include "src/errors/error.h"
#include "src/ops/bulk/downloadall_stats.h"
#include "src/ops/bulk/store_routines.h"
#include "src/request/config.h"

namespace bf {

// Runs "downloadall" for the request through the given store's routines.
Err downloadall(const config& c, RequestConnection& conn, const StoreRoutines& store);

// The download of c.listFile (the fileset path already cleaned). Returns a plain system error
// when the list file cannot be examined or opened.
Err downloadListfile(const config& c, RequestConnection& conn, const StoreRoutines& store,
                     bool ownList);

// One worker: runs lines until the shared reader is exhausted.
void downloadListChunk(const config& c, RequestConnection& conn, const StoreRoutines& store,
                       parserwork pw);

// Owner and permission bits of c.filePath (never through a symbolic link), and its size added
// to counter when one is given. The entry is named by its last element in the directory dirFd
// (or by its path with AT_FDCWD).
void setPerm(const config& c, int dirFd, std::atomic<uint64_t>* counter);

// True when the failure is one that a new try of the line may cure; then waits one second.
bool retryDownload(const Err& e);

}  // namespace bf
