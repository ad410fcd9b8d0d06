// The exit statuses of a request, each named once. A request ends with one of them (a file-side
// failure with its own errno or helper status, 1 to 133, keeps that number):
//
//   status  name                      error kind    what
//   0       kExitOk                   none          success
//   1..133  (the errno or status)     BrevError     a system call or helper failed with it
//   134     kExitFileSide             BrevError     any other file-side failure
//   135     kExitNoCredentials        nonBrevError  empty S3 static credentials; HTTP 405
//   136     kExitNotFound             nonBrevError  no such key or blob; HTTP 404
//   147     kExitAccessRefused        nonBrevError  HTTP 401, 403 or 407
//   151     kExitBucketExists         nonBrevError  bucket or container exists already
//   153     kExitNoBucket             nonBrevError  bucket or container missing or being deleted
//   156     kExitInvalidRequest       nonBrevError  invalid request or argument, metadata, range
//   168     kExitRangeNotSatisfiable  nonBrevError  HTTP 416
//   235     kExitUnclassified         either        any other store failure or plain error
//   236     kExitInodeMismatch        BrevError     the inode check failed
//   237     kExitNotModified          nonBrevError  HTTP 304
//   239     kExitContentMismatch      nonBrevError  bytes that differ from their digest
//
// Constants only; safe from any thread.
#pragma once

namespace bf {

enum ExitStatus : int {
  kExitOk = 0,
  kExitLastSystemStatus = 133,  // the highest errno or helper status kept as it is
  kExitFileSide = 134,
  kExitNoCredentials = 135,
  kExitNotFound = 136,
  kExitAccessRefused = 147,
  kExitBucketExists = 151,
  kExitNoBucket = 153,
  kExitInvalidRequest = 156,
  kExitRangeNotSatisfiable = 168,
  kExitUnclassified = 235,
  kExitInodeMismatch = 236,
  kExitNotModified = 237,
  kExitContentMismatch = 239,
};

}  // namespace bf
