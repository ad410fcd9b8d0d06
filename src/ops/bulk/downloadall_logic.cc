/*
 * Turns request settings and list text into what the workers act on: counts, byte ranges, cache
 * paths and per-worker records. A line goes from ListReader through parseListLine to deriveEntry,
 * whose paths withEntry then copies into a record for the store routines. The fileset path must
 * have passed through bulkSettings first, because deriveEntry appends its own slash and compares
 * path lengths. ListReader and ListedDirectories carry state from call to call; the rest keep none
 * and hand back their results, with bad numbers logged rather than returned as errors.
 */
#include "src/ops/bulk/downloadall_logic.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "src/errors/exit_status.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/beneath.h"
#include "src/log/errorlog.h"
#include "src/util/gofmt.h"
#include "src/util/percent.h"

namespace bf {
namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kDefaultRoundingBlock = 4 * 1024 * 1024;

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// The power of 1024 a unit letter stands for, or -1 for none.
int unitPower(char ch) {
  // The position in the string is the exponent: B is 0, K is 1, M is 2, so the order of the
  // letters must not change.
  static constexpr std::string_view kUnits = "BKMGTPE";
  if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  size_t at = kUnits.find(ch);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int64_t saturatingMul(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  // Dividing first keeps the test itself from overflowing. It holds only for operands that are not
  // negative, which is what the callers pass.
  if (a > kMax64 / b) return kMax64;
  return a * b;
}

// A NUL byte ends a path at the system call, so the entry would be another file than the name
// says. Every other byte (a tab, a carriage return, a line feed) is legal in an object name and
// in a file name, and is kept exactly.
bool hasNulByte(std::string_view name) { return name.find('\0') != std::string_view::npos; }

bool hasDotDotElement(std::string_view name) {
  size_t start = 0;
  // The bound is inclusive so that the empty element after a final slash is visited too; the step
  // past the end then stops the loop.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

int64_t powOf(int64_t a, int64_t b) {
  int64_t r = 1;
  for (int64_t i = 0; i < b; ++i) r = saturatingMul(r, a);
  return r;
}

// Reads leading digits and at most one unit letter; anything after that is ignored. With a 4 MiB
// block, "10K" is 10240 and gives 4194304, while "4M" gives 8388608. A field without digits yields
// 0, and a parse error is only logged, so the caller sees just the number.
int64_t Round(const config& c, std::string_view text, int64_t block) {
  size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  int64_t multiplier = 1;
  if (n < text.size()) {
    int power = unitPower(text[n]);
    if (power >= 0) multiplier = powOf(1024, power);
  }
  int64_t value = 0;
  Err parseErr;
  if (n == 0) {
    parseErr = newError(Sprintf("strconv.ParseInt: parsing %q: invalid syntax", text.substr(0, n)));
  }
  for (size_t i = 0; i < n; ++i) {
    int digit = text[i] - '0';
    // Tests before multiplying, since signed overflow would be undefined. Too many digits leave
    // the largest value, which the steps below still handle.
    if (value > (kMax64 - digit) / 10) {
      value = kMax64;
      parseErr =
          newError(Sprintf("strconv.ParseInt: parsing %q: value out of range", text.substr(0, n)));
      break;
    }
    value = value * 10 + digit;
  }
  value = saturatingMul(value, multiplier);
  Debuglog(c.elogInfo.get(), "Object-list download: out num %v err %v", value, parseErr);
  if (value < 1 || block < 1) return value;
  int64_t rest = block - value % block;
  // Near the top of the range the sum would overflow, so the result is the largest whole number of
  // blocks that fits.
  return value > kMax64 - rest ? kMax64 - (kMax64 % block) : value + rest;
}

int64_t listRoundingBlock(int64_t partSizeKib) {
  // The upper bound keeps the multiplication by 1024 from overflowing. A part size of 8192 KiB
  // gives 8388608 bytes.
  if (partSizeKib > 4096 && partSizeKib <= kMax64 / 1024) return partSizeKib * 1024;
  return kDefaultRoundingBlock;
}

// For example, 128 threads and 100 lines halve to 8, the first count where eight lines each (64)
// are available. Fewer than eight lines drive the count to 0, which the last line turns into one
// worker.
int workerCount(int64_t downloadThreads, uint64_t total) {
  int64_t n = downloadThreads < kMaxDownloadWorkers ? downloadThreads : kMaxDownloadWorkers;
  if (n < 1) return 1;
  while (n > 0 && total < static_cast<uint64_t>(8 * n)) n /= 2;
  return n < 1 ? 1 : static_cast<int>(n);
}

int overlappedWorkerCount(int64_t downloadThreads, uint64_t total) {
  // Compares with half the limit before doubling, so a huge thread setting cannot overflow.
  const int64_t doubled =
      downloadThreads > kMaxDownloadWorkers / 2 ? kMaxDownloadWorkers : downloadThreads * 2;
  return workerCount(doubled, total);
}

// Splits at every single space, so two spaces in a row make an empty field. Only the first three
// fields are kept, but all are counted in the result. With fewer than three, the first is the name
// and the range stays 0.
ListLine parseListLine(const config& c, std::string_view line) {
  std::string_view field[3];
  size_t fields = 0;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (fields < 3) field[fields] = line.substr(start, end - start);
    ++fields;
    if (end == line.size()) break;
    start = end + 1;
  }
  ListLine out;
  out.fields = fields;
  if (fields >= 3) {
    const int64_t block = listRoundingBlock(c.partSizeKib);
    out.offset = Round(c, field[0], block);
    // Round always goes past a positive value, so taking one block off rounds the offset down:
    // with 4 MiB blocks, 5M becomes 8M and then 4M, and 4M also ends at 4M. An offset of 0 is left
    // alone.
    if (out.offset > 0) out.offset -= block;
    out.length = Round(c, field[1], block);
    out.name = std::string(field[2]);
  } else {
    out.name = std::string(field[0]);
  }
  return out;
}

// Works in one pass and never rereads its output, so "%250A" becomes the text "%0A" and not a line
// feed.
std::string decodeOwnListName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = name.substr(i, 3);
    if (rest == "%25") {
      out += '%';
      i += 2;
    } else if (rest == "%0A" || rest == "%0a") {
      out += '\n';
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string encodeListName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // The percent sign must be escaped as well, or a name that really contains "%0A" would come
    // back with a line feed.
    if (ch == '%') {
      out += "%25";
    } else if (ch == '\n') {
      out += "%0A";
    } else {
      out += ch;
    }
  }
  return out;
}

// The order of the checks decides the verdict and thereby what is counted. Except for an empty
// name, out is filled even when the entry is refused, so only kEntry means the paths may be used.
EntryVerdict deriveEntry(std::string_view fsetPath, std::string_view name, EntryPaths* out,
                         bool namesAreKeys) {
  if (name.empty()) return EntryVerdict::kNothing;
  const std::string root = std::string(fsetPath) + "/";
  if (name[0] == '/' && namesAreKeys) {
    out->objectName = std::string(name);
    out->filePath = root + std::string(name);
    return EntryVerdict::kNotCanonical;
  }
  if (name[0] == '/') {
    // A full path: it must lie under the fileset root, element boundary included ("/fs/a" is no
    // fileset root for "/fs/ab/x").
    if (!startsWith(name, root)) {
      out->filePath = std::string(name);
      out->objectName.clear();
      // The fileset path itself, without a slash, fails the prefix test above but names the root,
      // so it gets the root's verdict.
      return name.size() == fsetPath.size() && startsWith(name, fsetPath) ? EntryVerdict::kBadLength
                                                                          : EntryVerdict::kOutside;
    }
    out->filePath = std::string(name);
    out->objectName = std::string(name.substr(root.size()));
  } else {
    out->objectName = std::string(name);
    out->filePath = root + std::string(name);
  }
  const size_t flen = out->filePath.size();
  // Catches the root written with its slash, which leaves an empty object name. The call to back()
  // further down relies on this.
  if (flen == 0 || flen == fsetPath.size() || flen == fsetPath.size() + 1) {
    return EntryVerdict::kBadLength;
  }
  if (out->objectName == "." || out->objectName == "..") return EntryVerdict::kSkipped;
  for (std::string_view reserved : {".snapshots", ".zel", ".ptrash", ".pconflicts"}) {
    if (startsWith(out->filePath, root + std::string(reserved) + "/")) {
      return EntryVerdict::kSkipped;
    }
  }
  if (hasDotDotElement(out->objectName) || hasNulByte(out->objectName)) {
    return EntryVerdict::kOutside;
  }
  // One trailing slash marks a directory; otherwise every element must be a real name.
  std::string_view rel = out->objectName;
  // Only one slash is removed, so "a//" still carries an empty element into the canonical check.
  if (rel.back() == '/') rel.remove_suffix(1);
  if (!isCanonicalRelPath(rel)) return EntryVerdict::kNotCanonical;
  return EntryVerdict::kEntry;
}

config withEntry(const config& fixed, const EntryValues& e) {
  config entry = fixed;
  entry.filePath = e.filePath;
  entry.objectName = e.objectName;
  entry.parentInode = e.parentInode;
  entry.dataOffset = e.dataOffset;
  entry.dataLength = e.dataLength;
  entry.setetag = e.setetag;
  return entry;
}

config workerSettings(const config& c, uint32_t workerNumber, FileSlot* slot) {
  config w = c;
  // Copying the record copies only the pointer to the log settings. Without a fresh object,
  // setting the id here would change it for the request and every other worker. The request's
  // pointer must not be null.
  auto elog = std::make_shared<ErrorLogInfo>(*c.elogInfo);
  elog->ReqIdStr = std::to_string(workerNumber);
  w.elogInfo = elog;
  w.cfile = c.cfile != nullptr ? slot : nullptr;
  return w;
}

config bulkSettings(const config& c) {
  config b = c;
  b.fsetPath = PercentDecode(c.fsetPath);
  // Decoding comes first so that a final slash written as "%2F" is removed too.
  if (b.fsetPath.ends_with('/')) b.fsetPath.pop_back();
  if (!b.prefix.empty() && !b.prefix.ends_with('/')) b.prefix += '/';
  if (!b.bprefix.empty() && !b.bprefix.ends_with('/')) b.bprefix += '/';
  return b;
}

config listingSettings(const config& bulk, const std::string& listPath) {
  config l = bulk;
  l.filePath = listPath;
  l.listFile = listPath;
  l.keyNameOnly = true;
  return l;
}

// Trailing slashes go first, so "/a/b/" gives "/a" and not "/a/b". A bare name gives ".".
std::string parentDir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool isInodeRetryFailure(const Err& e) {
  if (!e) return false;
  int code = 0;
  if (const TransferError* te = asTransferError(e)) {
    code = te->ExitCode();
  } else {
    code = BrevError(e, "retryDownload").ExitCode();
  }
  return code == kExitInodeMismatch || code == 1000 + kExitInodeMismatch;
}

// Consumed bytes are dropped before reading, which bounds the buffer at one unfinished line plus
// one chunk. This moves pos_ to 0, so positions taken earlier are no longer valid. A read error
// also sets eof_, so the descriptor is not read again.
bool ListReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errno_ = errno;
      eof_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Searches the buffer and refills until a line, the end or a failure is found. A line that is too
// long is reported once; later calls return kEnd, so the caller that gets kTooLong must record it.
// A read error is returned on every later call.
ListReader::Result ListReader::next(std::string* line) {
  if (stopped_) return errno_ != 0 ? Result::kError : Result::kEnd;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos && nl - pos_ <= kMaxListLine) {
      size_t len = nl - pos_;
      if (len > 0 && buf_[nl - 1] == '\r' && stripCarriageReturn_) --len;
      line->assign(buf_, pos_, len);
      pos_ = nl + 1;
      return Result::kLine;
    }
    // Also reached when a line feed was found beyond the limit. The limit counts a carriage return
    // before the line feed.
    if (buf_.size() - pos_ > kMaxListLine) {
      stopped_ = true;
      return Result::kTooLong;
    }
    if (!fill()) {
      // The error is checked before the leftover bytes, so a line cut short by a failed read is
      // never returned as a name.
      if (errno_ != 0) {
        stopped_ = true;
        return Result::kError;
      }
      // A last line without a line feed still counts; the next call then finds nothing left and
      // ends.
      if (pos_ < buf_.size()) {
        size_t len = buf_.size() - pos_;
        if (buf_.back() == '\r' && stripCarriageReturn_) --len;
        line->assign(buf_, pos_, len);
        pos_ = buf_.size();
        return Result::kLine;
      }
      stopped_ = true;
      return Result::kEnd;
    }
  }
}

// Opens the file separately, so counting does not move the position of another reader. Empty lines
// are counted, and a read error ends the count at the lines read so far.
uint64_t getNumEntries(const config& c) {
  int fd = ::open(c.listFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ListReader reader{UniqueFd(fd)};
  uint64_t n = 0;
  std::string line;
  while (reader.next(&line) == ListReader::Result::kLine) ++n;
  return n;
}

void ListedDirectories::addParentsOf(std::string_view name) {
  for (size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    // A leading slash would otherwise add an empty directory name.
    if (slash == 0) continue;
    dirs_.emplace(name.substr(0, slash));
  }
}

// Must wait until every name has been added: if "a" were dropped before "a/b" was added, "a" would
// return to the set and wrongly pass as only a directory.
void ListedDirectories::dropName(std::string_view name) {
  if (!dirs_.empty()) dirs_.erase(std::string(name));
}

}  // namespace bf
