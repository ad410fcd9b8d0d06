#include "src/ops/bulk/downloadall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/beneath.h"
#include "src/log/errorlog.h"
#include "src/log/report_output.h"
#include "src/ops/bulk/path_claims.h"
#include "src/ops/common/dir_entries.h"
#include "src/ops/common/show_info_report.h"
#include "src/util/gofmt.h"
#include "src/util/pathname.h"
#include "src/util/thread_start.h"

namespace bf {
namespace {

// The failed list is created exclusively under "/tmp/download.failed.<seconds>.list.txt". That
// name is taken when another run started in the same second, or when someone planted a file or
// link there: then the list gets a random part before ".list.txt" (a few tries), so that neither
// run loses its list and nothing is written through a name this run did not create.
Err createFailedList(int64_t seconds, std::string* path, UniqueFd* fd) {
  const std::string stem = "/tmp/download.failed." + std::to_string(seconds);
  *path = stem + ".list.txt";
  for (int attempt = 0;; ++attempt) {
    int f = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f >= 0) {
      fd->reset(f);
      return nullptr;
    }
    if (errno != EEXIST || attempt == 8) return pathError("open", *path);
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      return pathError("getrandom", *path);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
    *path = stem + "." + hex + ".list.txt";
  }
}

constexpr const char* kHeader1 =
    "           Queued          (Total)         Failed         AlreadyCached          TotalData "
    "(Bytes)\n";
constexpr const char* kHeader2 =
    "           ------          -------         ------         -------------          "
    "-----------------\n";
constexpr const char* kTempListDir = "/var/krov/tmp";

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// The directory part of a canonical relative path ("" for a name at the top).
std::string relParent(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Creates missing directories of a path (mode 0755), each one level at a time.
Err makeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", part);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path);
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", path, ENOTDIR);
  return nullptr;
}

// Whether name is one of the temporary list names createTempList makes:
// "downloadall.<seconds>.list.txt" or "downloadall.<seconds>.<n>.list.txt".
bool isTempListName(std::string_view name) {
  constexpr std::string_view kHead = "downloadall.", kTail = ".list.txt";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  name = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  int dots = 0;
  bool digitSeen = false;
  for (char ch : name) {
    if (ch == '.') {
      if (!digitSeen || ++dots > 1) return false;
      digitSeen = false;
    } else if (ch >= '0' && ch <= '9') {
      digitSeen = true;
    } else {
      return false;
    }
  }
  return digitSeen;
}

// A list file younger than this is never taken for a dead download's: its maker locks it right
// after creating it.
constexpr int64_t kTempListGraceSec = 60;

// Removes the temporary lists that downloads which ended without cleaning up (killed, or the
// power lost) left behind: a live download holds an exclusive lock on its list for as long as it
// runs, so a list that can be locked belongs to nobody. Only names of the temporary list form,
// regular files, older than the grace time; a failure is only logged.
void removeDeadTempLists(const ErrorLogInfo* log) {
  UniqueFd dir(::open(kTempListDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (d == nullptr) return;
  const int64_t now = unixSeconds();
  while (struct dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (!isTempListName(name)) continue;
    UniqueFd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<int64_t>(st.st_mtime) < kTempListGraceSec) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live download's
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
      Debuglog(log, "Object-list download: removed the list %v/%v of an earlier download",
               kTempListDir, name);
    }
  }
  ::closedir(d);
}

// Creates the temporary list file exclusively, so that nothing planted at its name (a link, a
// file of someone else) is ever written; the listing then truncates the file it finds there,
// never through a link. On a name already taken in the same second a counter is added. *held
// keeps the file open with an exclusive lock for as long as the download runs (see
// removeDeadTempLists).
Err createTempList(std::string* path, UniqueFd* held) {
  if (Err e = makeDirs(kTempListDir)) return e;
  const std::string base = Sprintf("%v/downloadall.%v", kTempListDir, unixSeconds());
  for (int i = 0; i < 100; ++i) {
    std::string name = i == 0 ? base + ".list.txt" : Sprintf("%v.%v.list.txt", base, i);
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
      if (::flock(fd.get(), LOCK_EX) != 0) {
        Err e = pathError("flock", name);
        ::unlink(name.c_str());
        return e;
      }
      *path = name;
      *held = std::move(fd);
      return nullptr;
    }
    if (errno != EEXIST) return pathError("open", name);
  }
  return pathError("open", base + ".list.txt", EEXIST);
}

// One worker's view of the download: its fixed settings (the request's record with its own log
// settings and file slot), the values of the entry it works on, its file slot and already-cached
// flag.
//
// Every path of an entry is resolved below the fileset's root descriptor without following a
// link at any level (openBeneath); the data is written through the descriptor of the entry's
// directory, and owner, mode and times (-uid, -gid, -perm and the object's metadata with -P) are
// set relative to it, as is the inode compared for -O. The helpers take paths: each helper run
// is given paths that were resolved that way just before, and afterwards the directory is
// resolved again and must be the same one (device and inode), or the entry fails.
class Worker {
 public:
  Worker(const config& c, RequestConnection& conn, const StoreRoutines& store, parserwork pw)
      : fixed_(workerSettings(c, pw.thrNum, &slot_)),
        conn_(conn),
        store_(store),
        pw_(pw),
        fset_(c.fsetPath),
        root_(pw.shared->fsetFd) {
    ev_.filePath = fixed_.filePath;
    ev_.objectName = fixed_.objectName;
    ev_.parentInode = fixed_.parentInode;
    ev_.setetag = fixed_.setetag;
  }

  void run() {
    for (;;) {
      ListLine line;
      if (!nextLine(&line)) {
        printDownloadStats(rec(), pw_, BulkEvent::kNoMoreLines);
        return;
      }
      runLine(line);
      closeSlot();
    }
  }

 private:
  enum class Step { kDone, kRetry };

  const ErrorLogInfo* log() const { return fixed_.elogInfo.get(); }

  // The record the routines read for the current entry: the fixed settings with the entry's
  // values. Made for each call, so that nothing a routine does reaches the next one.
  config rec() const { return withEntry(fixed_, ev_); }
  PathClaims& claims() { return pw_.shared->paths; }
  std::string full(const std::string& rel) const { return rel.empty() ? fset_ : fset_ + "/" + rel; }

  bool nextLine(ListLine* out) {
    BulkShared& s = *pw_.shared;
    std::lock_guard<std::mutex> g(s.dliMutex);
    std::string text;
    ListReader::Result r = s.scanner->next(&text);
    if (r == ListReader::Result::kTooLong) {
      Errorlog(log(), "Object-list download: a line of the list file is longer than %v bytes",
               kMaxListLine);
    } else if (r == ListReader::Result::kError) {
      Errorlog(log(), "Object-list download: reading the list file: %v",
               errnoText(s.scanner->error()));
    }
    if (r != ListReader::Result::kLine) return false;
    if (s.ownList) {
      // The list made here holds one whole name a line: a blank belongs to the name, and
      // splitting it would look up other objects.
      out->fields = 1;
      out->name = decodeOwnListName(text);
    } else {
      *out = parseListLine(fixed_, text);
    }
    Debuglog(log(), "Object-list download: parts %v offset %v length %v ", out->fields, out->offset,
             out->length);
    return true;
  }

  void count(BulkEvent e) { printDownloadStats(rec(), pw_, e); }

  void closeSlot() {
    if (!slot_.file.valid()) return;
    ::fsync(slot_.file.get());
    if (slot_.file.close() != 0) {
      Errorlog(log(), "ignoring error on closing file %v: %v", slot_.path, errnoText(errno));
    }
    slot_.path.clear();
  }

  // A failure of the line: tried again (bounded) when retryDownload says so, else counted.
  Step failOrRetry(const Err& e, BulkEvent failure) {
    if (attempts_ < kMaxLineRetries && retryDownload(e)) {
      ++attempts_;
      return Step::kRetry;
    }
    count(failure);
    return Step::kDone;
  }

  void runLine(const ListLine& line) {
    attempts_ = 0;
    while (entry(line) == Step::kRetry) closeSlot();
  }

  // The directory rel of the fileset, opened without links; invalid with errno on failure.
  UniqueFd openDir(const std::string& rel) const {
    return UniqueFd(openBeneath(root_, rel, O_RDONLY | O_DIRECTORY));
  }

  // Runs fn, which hands paths in the directory dirRel (open as dir) to the helpers, and then
  // checks that dirRel still leads, without links, to that same directory.
  template <class F>
  Err guarded(const std::string& dirRel, int dir, F fn) {
    struct stat before {};
    if (::fstat(dir, &before) != 0) return pathError("fstat", full(dirRel));
    Err err = fn();
    if (Err moved = stillSameDir(dirRel, before)) return moved;
    return err;
  }

  // Whether dirRel still leads, without links, to the directory `before` describes.
  Err stillSameDir(const std::string& dirRel, const struct stat& before) {
    UniqueFd again = openDir(dirRel);
    struct stat after {};
    int why = !again.valid() ? errno : ::fstat(again.get(), &after) != 0 ? errno : 0;
    if (why == 0 && (after.st_dev != before.st_dev || after.st_ino != before.st_ino)) why = EXDEV;
    if (why == 0) return nullptr;
    Err moved = pathError("openat2", full(dirRel), why);
    Errorlog(log(), "Object-list download: %v changed while its entries were made: %v",
             full(dirRel), moved);
    return moved;
  }

  // Looks up (or applies the metadata of) the entry's filePath / objectName, in the directory
  // dir.
  Err lookup(const std::string& path, const std::string& dirRel, int dir) {
    return guarded(dirRel, dir, [&] {
      if (!fixed_.prefetchMeta) return store_.lookup(rec(), conn_, &cached_);
      bool linkMade = false;
      Err e = store_.applyMetadata(rec(), conn_, path, dir, &cached_, &linkMade);
      if (linkMade) ev_.setetag = true;  // as after a download: later entries are stamped too
      return e;
    });
  }

  // Steps 3 to 11 for one line.
  Step entry(const ListLine& line) {
    // A flag left set by a directory entry must not make the next file look cached.
    cached_ = false;
    ev_.dataOffset = line.offset;
    ev_.dataLength = line.length;
    EntryPaths paths;
    EntryVerdict verdict = deriveEntry(fset_, line.name, &paths, pw_.shared->ownList);
    ev_.filePath = paths.filePath;
    ev_.objectName = paths.objectName;
    if (verdict == EntryVerdict::kNothing) return Step::kDone;
    Debuglog(log(), "Object-list download: filePath %v fsetPath %v flen %v", ev_.filePath, fset_,
             ev_.filePath.size());
    switch (verdict) {
      case EntryVerdict::kBadLength:
        count(BulkEvent::kEmptyPath);
        return Step::kDone;
      case EntryVerdict::kSkipped:
        return Step::kDone;
      case EntryVerdict::kOutside:
        Errorlog(log(), "Object-list download: %q does not name an entry inside %v", line.name,
                 fset_);
        count(BulkEvent::kOutsideFileset);
        return Step::kDone;
      case EntryVerdict::kNotCanonical:
        Errorlog(log(),
                 "Object-list download: %q is not a canonical name (empty, \".\" or \"..\" "
                 "element, or a leading \"/\"): not downloaded",
                 line.name);
        count(BulkEvent::kOutsideFileset);
        return Step::kDone;
      default:
        break;
    }
    const std::string entryPath = ev_.filePath;
    const bool dirEntry = endsWithSlash(ev_.objectName);
    const std::string rel =
        dirEntry ? ev_.objectName.substr(0, ev_.objectName.size() - 1) : ev_.objectName;
    const std::string parentRel = relParent(rel);
    UniqueFd parent = openDir(parentRel);
    if (!parent.valid() && errno == ELOOP) {
      Errorlog(log(), "Object-list download: %v lies under a symbolic link", entryPath);
      count(BulkEvent::kOutsideFileset);
      return Step::kDone;
    }
    struct stat st {};
    if (parent.valid() && dirEntry &&
        ::fstatat(parent.get(), baseName(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      setPerm(rec(), parent.get(), nullptr);
      return Step::kDone;
    }
    if (!parent.valid()) {
      Errorlog(log(), "Failed to stat parent for %v err %v", fset_,
               pathError("open", parentDir(entryPath)));
      bool doneAsDir = false;
      Step s = walkParents(entryPath, &doneAsDir);
      if (s == Step::kRetry || doneAsDir || !walkOk_) return s;
      parent = openDir(parentRel);
      if (!parent.valid()) {
        Err err = pathError("open", full(parentRel));
        ev_.filePath = entryPath;
        Errorlog(log(), "Path walk-2 %v err %v", entryPath, err);
        return failOrRetry(err, BulkEvent::kParentUnreadable);
      }
    }
    return entryAction(entryPath, rel, parentRel, parent.get(), dirEntry);
  }

  // One directory of the parent walk, made once per run: the first worker to need it looks it
  // up while the others wait for it, and later entries find it made.
  Err makeDir(const std::string& dirRel) {
    PathClaims::Hold hold = claims().hold(dirRel);
    if (claims().made(dirRel)) return nullptr;
    const std::string path = full(dirRel);
    const std::string upRel = relParent(dirRel);
    ev_.objectName = dirRel;
    ev_.filePath = path;
    UniqueFd up = openDir(upRel);
    Err err;
    if (!up.valid()) {
      err = pathError("open", full(upRel));
    } else if (struct stat ps{}; ::fstat(up.get(), &ps) != 0) {
      err = pathError("fstat", full(upRel));
    } else {
      ev_.parentInode = static_cast<int64_t>(ps.st_ino);
      ev_.objectName = fixed_.bprefix + ev_.objectName;
      if (pw_.shared->onlyDirs != nullptr && pw_.shared->onlyDirs->onlyDirectory(dirRel)) {
        // The listing showed a directory and no object of this name: the directory entry the
        // lookup would make after its HeadObject and listing, without either.
        err = guarded(upRel, up.get(), [&] { return directoryEntry(rec(), false, &cached_); });
      } else {
        err = lookup(path, upRel, up.get());
      }
      // A directory of the walk that came out as a link would lead the next entries outside.
      struct stat ls {};
      if (!err && ::fstatat(up.get(), baseName(dirRel).c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(ls.st_mode)) {
        err = pathError("lstat", path, ELOOP);
      }
    }
    Errorlog(log(), "Path walk-1 %v err %v", path, err);
    if (err) return err;
    setPerm(rec(), up.get(), nullptr);
    claims().markMade(dirRel);
    return nullptr;
  }

  // Step 9: creates every missing directory above the entry, from the top down.
  Step walkParents(const std::string& entryPath, bool* doneAsDir) {
    walkOk_ = false;
    const std::string rel = entryPath.substr(fset_.size() + 1);
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      if (Err err = makeDir(rel.substr(0, slash))) {
        ev_.filePath = entryPath;
        return failOrRetry(err, BulkEvent::kParentWalkFailed);
      }
    }
    if (endsWithSlash(rel)) {
      count(BulkEvent::kWalkedDirectory);
      *doneAsDir = true;
      return Step::kDone;
    }
    walkOk_ = true;
    return Step::kDone;
  }

  // Looks the entry up and downloads its data, holding the entry's path so that no other
  // worker writes the same cache file meanwhile.
  Err lookupAndFetch(const std::string& entryPath, const std::string& rel,
                     const std::string& parentRel, int parent, bool dirEntry) {
    PathClaims::Hold hold = claims().hold(rel);
    cached_ = false;  // the walk's directory lookups set it
    if (dirEntry && claims().made(rel)) return nullptr;
    Err err;
    if (store_.lookupAndDownload != nullptr && store_.canLookUpFromDownload(rec())) {
      // One request: the GET of the data answers the lookup too.
      // The directory the lookup's helper was given must still be the one the data go to.
      bool downloaded = false;
      bool linkMade = false;
      struct stat before {};
      err = ::fstat(parent, &before) != 0 ? pathError("fstat", full(parentRel)) : nullptr;
      auto entryMade = [&] { return stillSameDir(parentRel, before); };
      if (!err) {
        err = guarded(parentRel, parent, [&] {
          return store_.lookupAndDownload(rec(), conn_, entryPath, parent,
                                          !dirEntry && !fixed_.metadataOnly, &cached_, &downloaded,
                                          &linkMade, entryMade);
        });
      }
      if (downloaded || linkMade) ev_.setetag = true;
      if (!err && dirEntry) claims().markMade(rel);
    } else {
      err = lookup(entryPath, parentRel, parent);
      if (!err && dirEntry) claims().markMade(rel);
      if (!err && !dirEntry && !fixed_.metadataOnly && !cached_) {
        ev_.setetag = true;
        err = guarded(parentRel, parent, [&] { return store_.download(rec(), conn_, parent); });
      }
    }
    if (!err && !dirEntry) setPerm(rec(), parent, &pw_.shared->totalData);
    return err;
  }

  // Steps 10 and 11.
  Step entryAction(const std::string& entryPath, const std::string& rel,
                   const std::string& parentRel, int parent, bool dirEntry) {
    struct stat ps {};
    ev_.filePath = entryPath;
    if (::fstat(parent, &ps) != 0 || ps.st_ino == 0) {
      count(BulkEvent::kParentWithoutInode);
      return Step::kDone;
    }
    ev_.parentInode = static_cast<int64_t>(ps.st_ino);
    ev_.objectName = fixed_.bprefix + rel + (dirEntry ? "/" : "");
    Err err = lookupAndFetch(entryPath, rel, parentRel, parent, dirEntry);
    if (err) {
      ev_.filePath = entryPath;
      Errorlog(log(), "Download failed for %v err %v", entryPath, err);
      Step s = failOrRetry(err, BulkEvent::kEntryFailed);
      cached_ = false;
      return s;
    }
    if (dirEntry) {
      count(BulkEvent::kDirectoryLookedUp);
    } else if (cached_) {
      count(BulkEvent::kAlreadyCached);
    } else {
      count(BulkEvent::kDownloaded);
    }
    cached_ = false;
    return Step::kDone;
  }

  const config fixed_;
  // The current entry's values. They stay from one line to the next until overwritten; setetag
  // stays set after the worker's first download (or link entry).
  EntryValues ev_;
  RequestConnection& conn_;
  const StoreRoutines& store_;
  parserwork pw_;
  const std::string fset_;
  const int root_;  // the fileset's root, held open by the download
  FileSlot slot_;
  bool cached_ = false;
  bool walkOk_ = false;
  int attempts_ = 0;
};

void printOut(const std::string& text) { writeReportBlock(text); }

// The directories of the download's own list that are no object (two passes over the list).
Err readListedDirectories(const std::string& listFile, ListedDirectories* dirs) {
  for (int pass = 0; pass < 2; ++pass) {
    UniqueFd fd(::open(listFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return pathError("open", listFile);
    ListReader reader(std::move(fd), ListReader::Form::kOwnList);
    std::string line;
    ListReader::Result r;
    while ((r = reader.next(&line)) == ListReader::Result::kLine) {
      const std::string name = decodeOwnListName(line);
      if (pass == 0) {
        dirs->addParentsOf(name);
      } else {
        dirs->dropName(name);
      }
    }
    if (r == ListReader::Result::kError) return pathError("read", listFile, reader.error());
    // A line too long ends the workers' reading there too; the directories before it are known.
  }
  return nullptr;
}

}  // namespace

bool retryDownload(const Err& e) {
  if (!isInodeRetryFailure(e)) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return true;
}

void setPerm(const config& c, int dirFd, std::atomic<uint64_t>* counter) {
  const std::string name = nameInDir(dirFd, c.filePath);
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "setPerm path %v uid %v gid %v perm %v", c.filePath, c.uid, c.gid,
           symbolicMode(static_cast<mode_t>(c.perm & 07777)));
  if (counter) counter->fetch_add(static_cast<uint64_t>(st.st_size));
  const bool link = S_ISLNK(st.st_mode);
  const bool setUid = c.uid != 0 && c.uid != -1;
  const bool setGid = c.gid != 0 && c.gid != -1;
  if (setUid || setGid) {
    uid_t u = setUid ? static_cast<uid_t>(c.uid) : static_cast<uid_t>(-1);
    gid_t g = setGid ? static_cast<gid_t>(c.gid) : static_cast<gid_t>(-1);
    if (::fchownat(dirFd, name.c_str(), u, g, AT_SYMLINK_NOFOLLOW) != 0) {
      Errorlog(log, "setPerm: %v", pathError("lchown", c.filePath));
    }
  }
  if (c.perm != 0 && !link) {
    if (::fchmodat(dirFd, name.c_str(), static_cast<mode_t>(c.perm & 0777), AT_SYMLINK_NOFOLLOW) !=
        0) {
      Errorlog(log, "setPerm: %v", pathError("chmod", c.filePath));
    }
  }
}

void downloadListChunk(const config& c, RequestConnection& conn, const StoreRoutines& store,
                       parserwork pw) {
  Worker w(c, conn, store, pw);
  w.run();
}

Err downloadListfile(const config& c, RequestConnection& conn, const StoreRoutines& store,
                     bool ownList) {
  const ErrorLogInfo* log = c.elogInfo.get();
  struct stat st {};
  if (::stat(c.listFile.c_str(), &st) != 0) {
    Err e = pathError("stat", c.listFile);
    Errorlog(log, "Failed to stat list-file %v", e);
    return e;
  }
  BulkShared shared;
  shared.ownList = ownList;
  shared.total = c.objCount != 0 ? c.objCount : getNumEntries(c);
  int fd = ::open(c.listFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Err e = pathError("open", c.listFile);
    Errorlog(log, "Failed to open list-file %v", e);
    return e;
  }
  ListReader reader{UniqueFd(fd),
                    ownList ? ListReader::Form::kOwnList : ListReader::Form::kCallersList};
  shared.scanner = &reader;
  // Every entry is resolved below this descriptor, never through a link inside the fileset.
  UniqueFd root(::open(c.fsetPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    Err e = pathError("open", c.fsetPath);
    Errorlog(log, "Object-list download: cannot open the fileset: %v", e);
    return e;
  }
  shared.fsetFd = root.get();
  ListedDirectories dirs;
  if (ownList && c.mode != "segmented") {
    if (Err e = readListedDirectories(c.listFile, &dirs)) {
      Errorlog(log, "Object-list download: directories of the list not known: %v", e);
    } else {
      shared.onlyDirs = &dirs;
    }
  }
  shared.sink.terminal = ::isatty(STDOUT_FILENO) == 1;
  const int workers = store.lookupAndDownload != nullptr
                          ? overlappedWorkerCount(c.downloadThreads, shared.total)
                          : workerCount(c.downloadThreads, shared.total);

  std::string failedPath;
  if (c.failedList) {
    Err e = createFailedList(unixSeconds(), &failedPath, &shared.failedFP);
    if (e) Errorlog(log, "Unable to create failed file list: %v", e);
  }

  Debuglog(log, "Object-list download: threads %v total %v", workers, shared.total);
  printOut(std::string(kHeader1) + kHeader2);

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    parserwork pw{&shared, static_cast<uint32_t>(i)};
    std::thread t;
    if (Err e =
            startThread(&t, [&c, &conn, &store, pw] { downloadListChunk(c, conn, store, pw); })) {
      Errorlog(log, "Object-list download: started %v of %v workers: %v", i, workers, e);
      break;
    }
    threads.push_back(std::move(t));
  }
  // Without any worker thread the list is worked through in the calling thread.
  if (threads.empty()) downloadListChunk(c, conn, store, parserwork{&shared, 0});
  for (auto& t : threads) t.join();

  if (!shared.sink.terminal) printFinalProgress(shared);
  printOut("\n");
  if (shared.failedFP.valid()) {
    if (shared.failedFP.close() != 0) {
      Errorlog(log, "Unable to close failed file list: %v", pathError("close", failedPath));
    }
    if (shared.failed != 0) {
      printOut("Failed list file " + failedPath + " was generated on the target node.\n");
    } else {
      ::unlink(failedPath.c_str());
    }
  }
  printOut("Download command completed\n");
  return nullptr;
}

Err downloadall(const config& request, RequestConnection& conn, const StoreRoutines& store) {
  const ErrorLogInfo* log = request.elogInfo.get();
  if (Err e = store.bucketLookup(request, conn)) {
    printOut("Failed to start the download operation, please check COS connectivity.\n");
    return e;
  }
  const config c = bulkSettings(request);
  if (c.fsetPath.empty() || c.fsetPath[0] != '/') {
    return invalidRequest("downloadall needs -fset-path with the absolute path of the fileset!");
  }
  Debuglog(log, "fset %v path %v", c.fsetPath, c.filePath);

  if (!c.listFile.empty()) return downloadListfile(c, conn, store, false);

  removeDeadTempLists(log);
  std::string listPath;
  UniqueFd listHeld;
  if (Err e = createTempList(&listPath, &listHeld)) {
    return brevError(e, Sprintf("Unable to create or open file %v", listPath));
  }
  const config listed = listingSettings(c, listPath);
  Err err = store.listing(listed, conn);
  if (!err) err = downloadListfile(listed, conn, store, true);
  // Removed also after a failed listing; the lock goes with the descriptor afterwards.
  ::unlink(listPath.c_str());
  return err;
}

}  // namespace bf
