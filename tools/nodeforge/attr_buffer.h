// The attribute buffer of the stand-in entry-creation helper: an entry's POSIX ACL and
// extended attributes as one header-safe text (printable ASCII, no blanks, no line breaks):
//
//   zelattr1[;X][;a=<access ACL>][;d=<default ACL>][;x=<name>=<value>]...
//
// Every field after its tag is percent-encoded (bytes outside [A-Za-z0-9._:,+-] as %HH). ACLs
// are in the short text form with numeric ids ("u::rw-,u:1000:r--,g::r--,m::r--,o::---"), so
// they travel by number like the owner and group. "X" marks a buffer read with the file
// system's own namespaces ("zel.", "zelobj.").
//
// Pure encoding plus file-system reads and writes through libacl and the *xattr calls, never
// following a final symbolic link. Single-threaded use (one helper run).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/common/standin.h"

namespace standin {

struct AttrSet {
  bool ownNamespaces = false;
  std::optional<std::string> accessAcl;                    // only an ACL beyond the mode bits
  std::optional<std::string> defaultAcl;                   // directories only
  std::vector<std::pair<std::string, std::string>> attrs;  // listed names and raw values
  bool empty() const { return !accessAcl && !defaultAcl && attrs.empty(); }
};

inline constexpr char kBufferTag[] = "zelattr1";

// "" for an empty set (an entry with nothing to carry).
std::string encodeAttrSet(const AttrSet& s);
Status decodeAttrSet(std::string_view text, AttrSet* s);
bool isAttrBuffer(std::string_view text);

// Reads the entry's ACL and attributes: user attributes always, the file system's own ones with
// ownNamespaces. A symbolic link has no ACL. *aclSupported tells whether the entry can carry
// an ACL at all (false for links and for file systems without ACLs).
Status readAttrSet(const std::string& path, bool ownNamespaces, AttrSet* s, bool* aclSupported);

// Makes the entry carry the set: the access ACL (or none beyond the mode bits when the set has
// none), the default ACL of a directory likewise, and exactly the attributes of the set in the
// namespaces it covers ("user.", and "zel."/"zelobj." for a set read with -X). Attributes that
// tagforge set for the entry's current object (noteTagged) are kept as well; the record is
// then dropped. The empty set is what "clear-xattrs" applies.
Status applyAttrSet(const std::string& path, const AttrSet& s);

// Applies an ACL given as text (short or long form) as the entry's access ACL.
Status applyAclText(const std::string& path, const std::string& text);

}  // namespace standin
