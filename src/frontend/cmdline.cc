/*
 * Turns an argument list into a checked config record, and reads the keys of interactive requests
 * from a descriptor. parseCmdLine binds each option to a field of the record, so FlagSet::parse
 * writes straight into it; the log settings are then completed, the one remaining word becomes the
 * operation number, and checkOperation judges the options against that number. The first rule that
 * fails ends the work with its refusal, and the record keeps what was filled in by then.
 * parseInputPipe is a separate step on the same keyinfo, which is why checkOperation lets empty
 * keys pass with -interactive.
 */
#include "src/frontend/cmdline.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "build_info.h"
#include "src/errors/transfer_error.h"
#include "src/frontend/object_name_checks.h"
#include "src/log/errorlog.h"
#include "src/request/operations.h"
#include "src/util/ascii.h"
#include "src/util/gofmt.h"
#include "src/util/timefmt.h"

namespace bf {
namespace {
// Shared by the option table and checkOperation, which takes a value equal to this one to mean
// that the environment may override it. An explicit -max-keys 1000 therefore counts as the default
// too.
constexpr int64_t kDefaultMaxKeys = 1000;
}  // namespace

// The set keeps the raw addresses of these fields. keyInfo and elogInfo must be non-null here, and
// neither may be replaced by another object before parsing is over, or values would land in the
// old one.
void defineOptions(FlagSet& fs, config& c) {
  keyinfo& k = *c.keyInfo;
  ErrorLogInfo& log = *c.elogInfo;
  fs.stringVar(&c.endPoint, "e", "", "Endpoint URL");
  fs.stringVar(&c.region, "r", "us-east-1", "Region");
  fs.boolVar(&c.ssl, "S", false, "Use SSL");
  fs.boolVar(&c.disableSSLVerify, "t", false, "turn off SSL certificate validation");
  fs.boolVar(&c.useVirtualHostBucket, "vhb", false,
             "use virtual hosted bucket unstead of enforcing AWS S3 path style");
  fs.boolVar(&log.VerboseFlag, "v", false, "Turn verbose on");
  fs.intVar(&log.VerboseMode, "vm", 0,
            "Verbose modes (0 - Trace(Default), 1 - Error messages, 2 - Full debug data)");
  fs.boolVar(&log.DebugWriter, "debugwriter", false, "debug writer");
  fs.stringVar(&k.accessKey, "a", "", "Access key for S3-based HMAC authentication");
  fs.stringVar(&k.secretKey, "s", "", "Secret key for S3-based HMAC authentication");
  fs.stringVar(&k.sessToken, "K", "", "Session token for temporary keys");
  fs.stringVar(&c.bucketName, "b", "", "Bucket name");
  fs.stringVar(&c.objectName, "o", "", "Object name");
  fs.stringVar(&c.targetObjectName, "to", "", "Target object name");
  fs.stringVar(&c.filePath, "p", "", "File path");
  fs.intVar(&c.pMode, "pmode", 0, "zelmode of the fileset");
  fs.intVar(&c.dataOffset, "offset", 0, "byte offset in file (download only)");
  // The default -1 means "not given". checkOperation refuses a negative length only when isSet
  // shows that the option was really used.
  fs.intVar(&c.dataLength, "length", -1, "number of bytes to be cached (download only)");
  fs.intVar(&c.partSizeKib, "blocksize-kib", 8192, "Partition size in kiB");
  fs.intVar(&c.downloadConcurrency, "internal-download-concurrency", 8,
            "Number of concurrent internal downloaders");
  // Zero asks for a limit that depends on the store; checkOperation fills it in.
  fs.intVar(&c.maxUploadParts, "max-upload-parts", 0,
            "Maximum number of parts to use during upload");
  fs.stringVar(&c.ifModifiedSinceStr, "m", "",
               "Download object only if it was not modified since this time. Time format must be "
               "in RFC3339, e.g., 2018-11-14T23:07:14Z");
  fs.stringVar(&c.prefix, "prefix", "", "prefix for listv2 operation");
  fs.stringVar(&c.delimiter, "delimiter", "", "delimiter for listv2 operation");
  fs.boolVar(&c.preferDirOverObj, "D", false,
             "Ignores object listing if directory with same name exists");
  fs.boolVar(&c.nodeforge, "nodeforge", false,
             "Use nodeforge to create files during head operation");
  fs.boolVar(&c.tagforge, "tagforge", false,
             "Use tagforge to get extended attributes and use them to set user metadata on the "
             "object during upload operation");
  fs.boolVar(&c.disableLargeAttr, "disable-large-attr", false, "Disable large xattr");
  fs.boolVar(&c.acl, "acl", false,
             "Use nodeforge to set ACLs on files from objects or to get ACLs from files and set "
             "them on objects");
  fs.boolVar(&c.prefetchMeta, "P", false,
             "Use to call metadata ACLs on files from objects as part of download");
  fs.boolVar(&c.rename, "rename", false, "Use rename during download operation");
  fs.boolVar(&c.interactive, "interactive", false,
             "use interactive mode to provide accesskey and secret");
  fs.boolVar(&log.LogFileEnabled, "l", false, "Log to default file");
  fs.stringVar(&log.Logfile, "logfile", "", "Specify log file");
  fs.stringVar(&c.mode, "mode", "full",
               "Select way to store files as objects: \"full\" / \"segmented\" ");
  fs.stringVar(&c.blockUID, "blockuid", "",
               "Block identifier to be used to directly identify instead of reading from "
               "extended attributes");
  fs.intVar(&c.responseHeaderTimeout, "rh-timeout", 120,
            "The maximum amount of time in seconds to wait for client to read the response "
            "header");
  fs.boolVar(&c.gcs, "gcs", false, "Use Google Cloud Storage dialect");
  fs.stringVar(&c.bprefix, "bprefix", "", "Bucket prefix");
  fs.boolVar(&c.httpDebug, "http-debug", false, "Enable http debug");
  fs.intVar(&c.maxKeys, "max-keys", kDefaultMaxKeys, "Max keys for the list operation");
  fs.boolVar(&c.failedList, "failed-list", false, "Generate failed file list");
  fs.stringVar(&c.eTag, "E", "", "ETag of the cached file");
  fs.intVar(&c.parentInode, "I", 0, "Parent inode of the file");
  fs.intVar(&c.fileTimeSec, "T", 0, "Last modified time of the cached file");
  fs.boolVar(&c.setetag, "setetag", false, "Set ETag as EA after upload/download operation");
  fs.intVar(&c.fileInode, "O", 0, "Inode of the file path");
  fs.intVar(&c.snapDirLen, "R", 0, "SnapshotDir length of the file path");
  fs.intVar(&c.mappedDirLen, "M", 0, "Use nodeforge to include mapped dir for correct file path");
  fs.stringVar(&c.listFile, "list-file", "", "File path containing list of objects for download");
  fs.intVar(&c.downloadThreads, "download-threads", 8, "Threads for downloadall operation");
  fs.boolVar(&c.metadataOnly, "metadata-only", false,
             "Downloads only metadata as part of downloadall operation");
  fs.stringVar(&c.fsetPath, "fset-path", "", "Fileset path");
  // Unsigned, so a sign is a parse error: -obj-count -1 is refused while the options are read, not
  // by a later check.
  fs.uintVar(&c.objCount, "obj-count", 0, "Number of objects in the list file");
  fs.intVar(&c.uid, "uid", 0, "UID to be set on the downloaded file");
  fs.intVar(&c.gid, "gid", 0, "GID to be set on the downloaded file");
  // Integer options detect their base from the prefix, so -perm 0644 is read as octal and stores
  // 420, while -perm 644 stores decimal 644.
  fs.intVar(&c.perm, "perm", 0, "File permissions to be set on the downloaded file");
  fs.boolVar(&c.az, "az", false, "Use Azure Blob Storage dialect");
  fs.intVar(&c.fileSize, "file-size", 0, "Size of file to download");
}

namespace {

bool isOneOf(int64_t op, std::initializer_list<int> ops) {
  for (int o : ops) {
    if (op == o) return true;
  }
  return false;
}

// The checks that decide whether the options fit the operation, in their fixed order.
Err checkOperation(const FlagSet& fs, config& c) {
  // Besides refusing, these steps complete the record: verbosity, part limit, parsed time, key
  // limit and prefixed names. Order decides which message a request with several mistakes gets.
  const int64_t op = c.operation;
  const keyinfo& k = *c.keyInfo;

  // A nonzero mode implies -v. This happens after parseCmdLine has decided about its configuration
  // line, so -vm alone does not produce that line.
  if (c.elogInfo->VerboseMode != 0) c.elogInfo->VerboseFlag = true;
  if (c.maxUploadParts == 0) c.maxUploadParts = c.az ? 1 : 10000;

  // The time stays text until here because its meaning depends on the operation; without -m,
  // ifModifiedSince is left as it was.
  if (!c.ifModifiedSinceStr.empty()) {
    if (op != kOpDownload) return invalidRequest("Time (-m) is valid only for download operation!");
    if (!parseRFC3339(c.ifModifiedSinceStr, &c.ifModifiedSince)) {
      return invalidRequest("Could not parse time in -m argument!");
    }
  }

  // The environment counts only for the two listings and only while the limit is still the
  // default. It is read in base 10, so "0500" gives 500, while "0x10" and "1_000" fail to parse
  // and are ignored without an error.
  if (isOneOf(op, {kOpList, kOpListv2}) && c.maxKeys == kDefaultMaxKeys) {
    if (const char* env = std::getenv("ZELCOS_MAXKEYS")) {
      int64_t v = 0;
      if (parseInt64(env, 10, &v) == NumStatus::kOk) c.maxKeys = v;
    }
  }

  if (c.endPoint.empty() || c.bucketName.empty()) {
    return invalidRequest("Endpoint or bucket are missing!");
  }
  // With -interactive the keys may still be missing, since parseInputPipe supplies them from the
  // input stream.
  if (!c.interactive && (k.accessKey.empty() || k.secretKey.empty())) {
    return invalidRequest("Accesskey (-a) or secret (-s) are missing!");
  }
  if (c.filePath.empty() &&
      !isOneOf(op, {kOpDelete, kOpBcreate, kOpBdelete, kOpRename, kOpBlookup, kOpDownloadAll})) {
    return invalidRequest("File name is not specified!");
  }
  // Bucket-level operations refuse an object name and the others require one, except downloadall,
  // where it is optional. The test sees the name as typed, before -bprefix is joined, so a prefix
  // cannot stand in for a missing -o.
  if (isOneOf(op, {kOpList, kOpListv2, kOpBcreate, kOpBdelete, kOpBlookup})) {
    if (!c.objectName.empty()) {
      return invalidRequest("Object name is specified for the operation that does not require it!");
    }
  } else if (op != kOpDownloadAll && c.objectName.empty()) {
    return invalidRequest("Object name is not specified!");
  }
  if ((!c.prefix.empty() || !c.delimiter.empty()) &&
      !isOneOf(op, {kOpList, kOpListv2, kOpDownloadAll})) {
    return invalidRequest("Prefix & delimiter options are only supported by listv2 operation!");
  }
  if (c.preferDirOverObj && !isOneOf(op, {kOpList, kOpListv2, kOpLookupts})) {
    return invalidRequest("preferDirOverObj option supported only for lookup and listv2!");
  }
  // Rename must have a target, copy and replace may have one, and for any other operation a target
  // is refused.
  if (op == kOpRename) {
    if (c.targetObjectName.empty()) {
      return invalidRequest("Target object name has to be speficied for rename operation!");
    }
  } else if (!c.targetObjectName.empty() && !isOneOf(op, {kOpCopy, kOpReplace})) {
    return invalidRequest(
        "Target object name option (-to) are only supported by rename and copy operation!");
  }
  if (c.nodeforge && op != kOpHead) {
    return invalidRequest("-nodeforge option is valid only for head operation!");
  }
  if (c.rename && op != kOpDownload) {
    return invalidRequest("-rename option is valid only for download operation!");
  }
  if (c.tagforge &&
      !isOneOf(op, {kOpDownload, kOpUpload, kOpLookupts, kOpShowinfo, kOpUploadAttrs})) {
    return invalidRequest("-tagforge option is valid only for download and upload operation!");
  }
  if (isOneOf(op, {kOpDownload, kOpUpload})) {
    // Offset and length are checked only for the two operations that transfer file data; elsewhere
    // their values are not looked at here.
    if (c.dataOffset < 0) return invalidRequest("-offset should not be negative!");
    if (fs.isSet("length") && c.dataLength < 0) {
      return invalidRequest("-length should not be negative!");
    }
  }
  if (c.partSizeKib < 1) return invalidRequest("-blocksize-kib has to be positive!");
  // Every operation works with the block size in bytes.
  if (c.partSizeKib > std::numeric_limits<int64_t>::max() / 1024) {
    // Dividing the limit keeps the test itself from overflowing. The largest accepted value is
    // 9007199254740991 KiB, which is 9223372036854774784 bytes and still fits in int64_t.
    return invalidRequest(Sprintf("invalid block size: %v KiB", c.partSizeKib));
  }
  // "segmented" is a valid word here for every operation; dispatchOperation later refuses it for
  // download and upload.
  if (c.mode != "full" && c.mode != "segmented") {
    return invalidRequest(
        Sprintf("-mode not recognized, it has to be either '%v' or '%v'!", "full", "segmented"));
  }
  // Plain concatenation with no separator added: prefix "a/" and object "b" give "a/b", but prefix
  // "a" gives "ab". An empty target stays empty, so the prefix alone never looks like a given
  // target.
  if (!c.bprefix.empty()) {
    c.objectName = c.bprefix + c.objectName;
    if (!c.targetObjectName.empty()) c.targetObjectName = c.bprefix + c.targetObjectName;
  }
  // Zero passes because it is the option's default.
  if (c.fileSize < 0) return invalidRequest("-file-size has to be positive!");
  // Runs last so that it sees the names with the prefix already joined.
  return checkObjectNames(c);
}

// A buffered line reader of its own over a descriptor (like bufio.Reader.ReadString('\n')).
class LineReader {
 public:
  // The descriptor is borrowed: the reader never closes it.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line including its line break; at the end of input (or on a read error) what was
  // read so far, possibly empty.
  std::string readLine() {
    // A line may span several buffer loads, so its pieces are gathered here. For the input
    // "ab\ncd", three calls return "ab\n", "cd" and an empty string.
    std::string line;
    for (;;) {
      if (pos_ == len_ && !fill()) return line;
      for (size_t i = pos_; i < len_; ++i) {
        if (buf_[i] == '\n') {
          line.append(buf_ + pos_, i + 1 - pos_);
          pos_ = i + 1;
          return line;
        }
      }
      // No line break in the rest of the buffer: keep that piece and mark the buffer as used up,
      // which makes the next round refill it.
      line.append(buf_ + pos_, len_ - pos_);
      pos_ = len_;
    }
  }

 private:
  bool fill() {
    // The end is remembered, so a later readLine does not read again; on a terminal another read
    // could wait for new input.
    if (eof_) return false;
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      // A signal that interrupts the read is not the end of input, so the call is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  char buf_[4096];
  // Bytes from pos_ up to len_ are read but not yet handed out. fill() overwrites the buffer and
  // may run only when the two are equal.
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace

void help(const FlagSet& fs, const TextSink& out) {
  // The operation words are a fixed text, separate from operationByString: a word added there does
  // not appear here by itself. The option list comes from fs.
  out(Sprintf("Usage: %s [options] <operation>\n", cmdName()) + fs.defaultsText() +
      "  Supported operations: help, upload, rename, replace, copy, download, delete, listv2, "
      "list, bcreate, bdelete, lookupts, getobjmetats, showinfo, upload-attrs, blookup\n");
}

Err parseCmdLine(const std::vector<std::string>& args, config& c) {
  return parseCmdLine(args, c, stderrSink());
}

Err parseCmdLine(const std::vector<std::string>& args, config& c, const TextSink& out) {
  // The list must not contain the program name, since a first word without "-" would end the
  // options and be taken for the operation.
  if (args.empty()) return invalidRequest("Empty command line!");
  // defineOptions dereferences both records, so they must exist first. Records the caller supplied
  // are kept, but their option fields go back to the defaults.
  if (!c.keyInfo) c.keyInfo = std::make_shared<keyinfo>();
  if (!c.elogInfo) c.elogInfo = std::make_shared<ErrorLogInfo>();

  FlagSet fs(cmdName(), out);
  defineOptions(fs, c);
  if (Err err = fs.parse(args)) {
    // A help request is passed on unchanged so that the caller can tell it from a refusal. For
    // other errors the FlagSet has already written the message and usage to out; the wrapper adds
    // the refusal status.
    if (isHelpRequested(err)) return err;
    return invalidRequest("Parsing the command line failed!", true, err);
  }

  ErrorLogInfo& log = *c.elogInfo;
  // A file name implies logging, and -l alone gets the name "logfile". Settled before the debug
  // line below, which is handed this log record.
  if (!log.Logfile.empty()) log.LogFileEnabled = true;
  if (log.LogFileEnabled && log.Logfile.empty()) log.Logfile = "logfile";

  // A debug line is written only with -v (Debuglog drops it otherwise): the rendering of the
  // whole record is not paid for on every request without it.
  if (log.VerboseFlag) Debuglog(c.elogInfo.get(), "Configuration: %v", renderConfig(c));

  // Parsing stops at the first word that is not an option, so options must come first: "-v
  // download" leaves one word, while "download -v" leaves two and is refused.
  if (fs.args().size() != 1) return invalidRequest("Operation is not specified!");
  c.operation = operationByString(fs.args()[0]);
  if (c.operation == 0) return invalidRequest("Unsupported operation!");
  // Help and version leave before checkOperation, so they need no endpoint, bucket or keys.
  if (c.operation == kOpHelp) {
    help(fs, out);
    return nullptr;
  }
  if (c.operation == kOpVersion) {
    out(Sprintf("%v %v %v %v\n", cmdName(), gitVersion, buildTime, buildHost));
    return nullptr;
  }
  return checkOperation(fs, c);
}

Err parseInputPipe(config& c) { return parseInputPipe(c, STDIN_FILENO); }

Err parseInputPipe(config& c, int fd) {
  if (!c.keyInfo) c.keyInfo = std::make_shared<keyinfo>();
  keyinfo& k = *c.keyInfo;
  // One reader must serve all three lines: it may already have buffered the next keys along with
  // the first, and a fresh reader would not see them.
  LineReader reader(fd);
  std::string line = reader.readLine();
  // readLine keeps the line break, so a blank line is "\n", while the end of input is an empty
  // string and passes. The false marks this refusal as not critical.
  if (line == "\n") return invalidRequest("no accesskey was provided!", false);
  k.accessKey = std::string(trimAsciiSpace(line));
  line = reader.readLine();
  if (line == "\n") return invalidRequest("no secret was provided!", false);
  k.secretKey = std::string(trimAsciiSpace(line));
  // The token is optional, so a blank third line is accepted and leaves it empty.
  k.sessToken = std::string(trimAsciiSpace(reader.readLine()));
  return nullptr;
}

}  // namespace bf
