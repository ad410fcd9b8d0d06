#include "src/frontend/dispatch.h"

#include <array>
#include <string>

#include "src/connections/request_connection.h"
#include "src/errors/transfer_error.h"
#include "src/frontend/bucket_name.h"
#include "src/ops/azure/bucket_ops.h"
#include "src/ops/azure/copy.h"
#include "src/ops/azure/delete.h"
#include "src/ops/azure/download.h"
#include "src/ops/azure/head.h"
#include "src/ops/azure/listing.h"
#include "src/ops/azure/lookup.h"
#include "src/ops/azure/lookup_fetch.h"
#include "src/ops/azure/metadata_apply.h"
#include "src/ops/azure/rename.h"
#include "src/ops/azure/show_info.h"
#include "src/ops/azure/upload.h"
#include "src/ops/bulk/downloadall.h"
#include "src/ops/common/one_request_entry.h"
#include "src/ops/s3/bucket_ops.h"
#include "src/ops/s3/copy.h"
#include "src/ops/s3/delete.h"
#include "src/ops/s3/download.h"
#include "src/ops/s3/head.h"
#include "src/ops/s3/listing.h"
#include "src/ops/s3/lookup.h"
#include "src/ops/s3/lookup_fetch.h"
#include "src/ops/s3/metadata_apply.h"
#include "src/ops/s3/rename.h"
#include "src/ops/s3/replace.h"
#include "src/ops/s3/show_info.h"
#include "src/ops/s3/upload.h"
#include "src/request/operations.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// Every routine of the table takes the request's whole connection; onS3 and onAzure (below)
// hand each store's operation its own half of it.
using Routine = Err (*)(const config&, RequestConnection&);

// One row of the dispatch table. An operation without an Azure form has a null az routine and
// a refusal message.
struct Route {
  int op;
  const char* word;
  Routine s3;
  Routine az;
  const char* azRefusal;  // message when the Azure form is refused, or null
  bool segmentedRefused;  // download and upload refuse -mode segmented
};

constexpr const char* kChunkyRefusal = "Chunky mode is not supported!";

// A store's routine called with the request's connection (for the bulk download an opaque
// handle), of which the routine is given its own store's half.
template <auto routine, typename Half, typename... Args>
Err onHalf(const config& c, RequestConnection& conn, Args... args) {
  return routine(c, static_cast<Half&>(conn), args...);
}
template <auto routine, typename... Args>
Err onS3(const config& c, RequestConnection& conn, Args... args) {
  return onHalf<routine, S3Connection, Args...>(c, conn, args...);
}
template <auto routine, typename... Args>
Err onAzure(const config& c, RequestConnection& conn, Args... args) {
  return onHalf<routine, AzureConnection, Args...>(c, conn, args...);
}

Err s3Getobjmetats(const config& c, S3Connection& conn, const std::string& entryPath, int dirFd,
                   bool* alreadyCached, bool* linkMade) {
  return getobjmetats(c, conn, entryPath, dirFd, alreadyCached, nullptr, linkMade);
}
Err azureGetobjmetats(const config& c, AzureConnection& conn, const std::string& entryPath,
                      int dirFd, bool* alreadyCached, bool* linkMade) {
  return azGetobjmetats(c, conn, entryPath, dirFd, alreadyCached, nullptr, linkMade);
}

// The routines of each store that the bulk download works through.
constexpr StoreRoutines kS3Routines = {
    onS3<blookup>,       onS3<listv2>,          onS3<lookupts>,          onS3<s3Getobjmetats>,
    onS3<downloadInDir>, canLookUpFromDownload, onS3<lookupAndDownload>,
};
constexpr StoreRoutines kAzureRoutines = {
    onAzure<azBlookup>,           onAzure<azListv2>,        onAzure<azLookupts>,
    onAzure<azureGetobjmetats>,   onAzure<azDownloadInDir>, canLookUpFromDownload,
    onAzure<azLookupAndDownload>,
};

Err s3Downloadall(const config& c, RequestConnection& conn) {
  return downloadall(c, conn, kS3Routines);
}
Err azDownloadall(const config& c, RequestConnection& conn) {
  return downloadall(c, conn, kAzureRoutines);
}

const std::array<Route, 17> kRoutes = {{
    {kOpDownload, "download", onS3<download>, onAzure<azDownload>, nullptr, true},
    {kOpUpload, "upload", onS3<upload>, onAzure<azUpload>, nullptr, true},
    {kOpDelete, "delete", onS3<deleteObj>, onAzure<azDeleteObj>, nullptr, false},
    // "supprted" (here and below) is the message callers match: keep the misspelling.
    {kOpList, "list", onS3<list>, nullptr, "List op is not supprted!", false},
    {kOpListv2, "listv2", onS3<listv2>, onAzure<azListv2>, nullptr, false},
    {kOpHead, "head", onS3<head>, onAzure<azHead>, nullptr, false},
    {kOpBcreate, "bcreate", onS3<bcreate>, onAzure<azBcreate>, nullptr, false},
    {kOpBdelete, "bdelete", onS3<bdelete>, onAzure<azBdelete>, nullptr, false},
    {kOpRename, "rename", onS3<rename>, onAzure<azRename>, nullptr, false},
    {kOpReplace, "replace", onS3<replace>, nullptr, "Replace op is not supprted!", false},
    {kOpCopy, "copy", onS3<copyObjects>, onAzure<azCopyObjects>, nullptr, false},
    {kOpLookupts, "lookupts", onS3<lookuptsRequest>, onAzure<azLookuptsRequest>, nullptr, false},
    {kOpGetobjmetats, "getobjmetats", onS3<getobjmetatsRequest>, onAzure<azGetobjmetatsRequest>,
     nullptr, false},
    {kOpShowinfo, "showinfo", onS3<showInfo>, onAzure<azShowInfo>, nullptr, false},
    {kOpUploadAttrs, "upload-attrs", onS3<rename>, onAzure<azRename>, nullptr, false},
    {kOpBlookup, "blookup", onS3<blookup>, onAzure<azBlookup>, nullptr, false},
    {kOpDownloadAll, "downloadall", s3Downloadall, azDownloadall, nullptr, false},
}};

const Route* findRoute(int64_t op) {
  for (const auto& r : kRoutes) {
    if (r.op == op) return &r;
  }
  return nullptr;
}

// Every operation that reaches a store names a bucket. A name the store cannot hold is refused
// as an invalid request (156) before any request is sent: percent-escaping alone is not enough,
// since a store may decode the path before it splits it, and with -vhb the name becomes part of
// the host. The addressing is the session's own, which a cached session may have fixed.
Err checkBucketName(const config& c, const RequestConnection& conn) {
  const bool dnsHost = conn.s3 && conn.s3->options().virtualHostedStyle;
  const BucketStore store = bucketStoreFor(c.az, c.gcs, dnsHost);
  std::string problem = bucketNameProblem(c.bucketName, store);
  if (problem.empty()) return nullptr;
  const char* where = c.az ? "Azure Blob Storage" : c.gcs ? "Google Cloud Storage" : "S3";
  return invalidRequest(Sprintf("Bucket name %q is not valid for %v%v: it %v!", c.bucketName, where,
                                dnsHost ? " with the bucket in the host name" : "", problem));
}

}  // namespace

Err dispatchOperation(const config& c, RequestConnection& conn) {
  const Route* r = findRoute(c.operation);
  if (!r) return nullptr;
  if (r->segmentedRefused && c.mode == "segmented") return invalidRequest(kChunkyRefusal);
  if (c.az && r->azRefusal) return invalidRequest(r->azRefusal);
  if (Err e = checkBucketName(c, conn)) return e;
  return c.az ? r->az(c, conn) : r->s3(c, conn);
}

}  // namespace bf
