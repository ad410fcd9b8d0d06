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

// The file-side failure of an entry that is no longer the one read: a BrevError wrapping e, with
// the message "Unable to stamp file <path>" (exit status 134 for a FileChangedError).
Err entryChangedError(const Err& e, const std::string& path);

}  // namespace bf
