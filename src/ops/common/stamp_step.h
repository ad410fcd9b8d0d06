// The one step that stamps a cache entry with an object's version, for every operation on both
// stores (downloads, uploads, metadata-only updates, upload-attrs, rename, replace, link entries
// of the metadata application).
//
// The stamp helper takes a path, and a stamp is a claim that the entry holds exactly the bytes of
// the version it names. So the step holds the path's turn (against the other requests of this
// process that write or rename at the path), checks that the path still names the entry as the
// request read or wrote it (its snapshot, change time included), checks that the version is the
// one the request wrote or read, runs the helper, and checks the path again: an entry renamed
// over the path by another process while the helper ran has its stamp taken back (stamped again
// with an empty ETag, which names no version) and the request fails.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/fsside/entry_snapshot.h"
#include "src/platform/object_version.h"
#include "src/request/config.h"

namespace bf {

// The entry a stamp goes to.
struct StampTarget {
  // The path the helper stamps: the cached file, or the temporary file that becomes it.
  std::string path;
  // The directory the path's last element is checked in (resolved without links by the caller),
  // or AT_FDCWD for the path itself.
  int dirFd = AT_FDCWD;
  // The entry as the request read it (a write) or wrote it (a download).
  EntrySnapshot entry;
  // The object whose version the stamp names, when it is not c.objectName (a rename's target).
  std::string objectName;
  // A link entry that the request has just made takes its stamp whatever -setetag says: the link
  // is only complete with it.
  bool linkJustMade = false;
};

// Whether t is stamped at all: with -setetag, or as a link entry just made.
inline bool stampWanted(const config& c, const StampTarget& t) {
  return c.setetag || t.linkJustMade;
}

// The object a stamp names: t.objectName, else the request's.
inline const std::string& stampedObject(const config& c, const StampTarget& t) {
  return t.objectName.empty() ? c.objectName : t.objectName;
}

// Stamps t.path with v's ETag and the stamp time of its Last-Modified (the zero time when the
// answer had none) when stampWanted; nothing otherwise. With expectedEtag, a version of
// another ETag stamps nothing: the object was replaced since the request wrote or read it.
// Returns none; a BrevError wrapping the FileChangedError when the entry is not the snapshot's
// (exit status 134); a store-side error "object %v was replaced ..." for another version; a
// BrevError "Unable to exec nodeforge" when the helper fails.
Err stampEntry(const config& c, const StampTarget& t, const ObjectVersion& v,
               std::string_view expectedEtag = {});

// The same for a caller that already holds the path's turn (CachePathTurn on t.path).
Err stampEntryTurnHeld(const config& c, const StampTarget& t, const ObjectVersion& v,
                       std::string_view expectedEtag = {});

// Before an in-place download (whole or ranged) writes its first byte of version v into a cached
// file that already holds data of another version, the file's stamp is taken back: stamped with an
// empty ETag, which names no version, and the file's own modification time (kept as it is). A
// download killed mid-way then leaves new or mixed bytes under no version instead of under the old
// version's "complete" stamp. The stamp of v follows once all its bytes are durable, as always.
//
// The program cannot read a stamp; what it can see is what every entry and stamp of a version
// leaves: the version's size and its stamp time as the file's modification time. A file of
// another size or time holds another version's data (or data no stamp describes) and is taken
// back. A file that holds no data (a fresh entry: all holes, or empty), an absent one, a
// non-file, a file of v's size and stamp time, and a request without -setetag run no helper: the
// command lines of the ordinary download stay as they are. Two versions of the same size made in
// the same second are told apart only by a content digest (below); without one they look alike.
// The caller holds the path's turn. Returns a
// BrevError "Unable to exec nodeforge" when the helper fails (nothing is written then); a path
// that cannot be looked at is left to the download's own open.
//
// When the store states the version's content digest, a file of v's size and stamp time that
// holds no hole (a whole copy) is also read and hashed: another content (a version made in the
// same second) is taken back too. A file with holes (an entry partly fetched) is judged by size
// and time alone, so that a ranged fetch into it keeps its command lines.
struct ContentDigest {
  std::string md5Hex;     // an S3 plain ETag unquoted: the MD5 of a body put in one piece
  std::string md5Base64;  // Azure's Content-MD5
  bool known() const { return !md5Hex.empty() || !md5Base64.empty(); }
};
// *takenBack (optional) says whether the helper ran.
Err takeBackStampBeforeRewrite(const config& c, const std::string& path, int dirFd,
                               const ObjectVersion& v, bool* takenBack = nullptr,
                               const ContentDigest& digest = {});

// Whether takeBackStampBeforeRewrite may run the helper for the file at path (-setetag and the
// file holds data): a caller that must ask the store for the version first asks only then.
bool mayTakeBackStamp(const config& c, const std::string& path, int dirFd);

// The file-side failure of an entry that is no longer the one read: a BrevError wrapping e, with
// the message "Unable to stamp file <path>" (exit status 134 for a FileChangedError).
Err entryChangedError(const Err& e, const std::string& path);

}  // namespace bf
