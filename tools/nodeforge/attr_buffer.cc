/*
 * Moves an entry's ACLs and extended attributes between the file system, an AttrSet in memory and
 * the one-line buffer text. One direction reads a path into a set and encodes it; the other
 * decodes the text and applies the set to a path. Applying refuses names and ACL kinds that do not
 * fit the entry's type before changing anything, then replaces the ACLs, removes covered
 * attributes that are not kept, writes the set's own and drops the tagforge record last. It stops
 * at the first failure, and changes made before that stay.
 */
#include "tools/nodeforge/attr_buffer.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace standin {
namespace {

// acl_t is itself a pointer type, so AclPtr holds the type it points to and releases it with
// acl_free on every return path.
struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

// The ACL of the given type as short text with numeric ids; nullopt when it adds nothing to the
// mode bits (access) or is empty (default).
Status aclText(const std::string& path, acl_type_t type, std::optional<std::string>* out) {
  out->reset();
  AclPtr acl(acl_get_file(path.c_str(), type));
  if (!acl) return sysFail("acl_get_file " + path, errno);
  if (type == ACL_TYPE_ACCESS) {
    // An ACL of u::rw-,g::r--,o::r-- says no more than mode 0644 and is left out; an added
    // u:1000:r-- makes the result nonzero, so the ACL is carried.
    if (acl_equiv_mode(acl.get(), nullptr) == 0) return okStatus();
  } else if (acl_entries(acl.get()) <= 0) {
    return okStatus();
  }
  char* text = acl_to_any_text(acl.get(), nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  if (text == nullptr) return sysFail("acl_to_any_text " + path, errno);
  *out = std::string(text);
  // The text was allocated by libacl, so it is copied first and released with acl_free, not free.
  acl_free(text);
  return okStatus();
}

Status setAcl(const std::string& path, acl_type_t type, const std::string& text) {
  AclPtr acl(acl_from_text(text.c_str()));
  // Text can parse and still be no valid ACL: u::rw-,u:1000:r--,g::r--,o::--- lacks the mask entry
  // that a named user requires.
  if (!acl || acl_valid(acl.get()) != 0) return fail(kBadArgs, "invalid ACL text: " + text);
  if (acl_set_file(path.c_str(), type, acl.get()) != 0) {
    return sysFail("acl_set_file " + path, errno);
  }
  return okStatus();
}

}  // namespace

bool isAttrBuffer(std::string_view text) {
  // The tag must stand alone or be followed by ';', so "zelattr12" is refused; decodeAttrSet
  // relies on this when it strips the first separator.
  return text == kBufferTag || startsWith(text, std::string(kBufferTag) + ";");
}

std::string encodeAttrSet(const AttrSet& s) {
  // ownNamespaces does not count as content: a set read with it that found nothing gives "" rather
  // than "zelattr1;X", and decodeAttrSet does not accept "".
  if (s.empty()) return "";
  std::string out = kBufferTag;
  if (s.ownNamespaces) out += ";X";
  if (s.accessAcl) out += ";a=" + pctEncode(*s.accessAcl);
  if (s.defaultAcl) out += ";d=" + pctEncode(*s.defaultAcl);
  for (const auto& [name, value] : s.attrs) {
    // Encoding turns ';' and '=' inside names and values into %3B and %3D, so the raw ones can
    // only be separators: user.a with value "x;y" becomes ";x=user.a=x%3By".
    out += ";x=" + pctEncode(name) + "=" + pctEncode(value);
  }
  return out;
}

Status decodeAttrSet(std::string_view text, AttrSet* s) {
  *s = AttrSet{};
  if (!isAttrBuffer(text)) return fail(kBadArgs, "not an attribute buffer");
  std::string_view rest = text.substr(sizeof(kBufferTag) - 1);
  while (!rest.empty()) {
    // On each pass rest starts with ';', because the cut below leaves the next separator in place:
    // ";X;a=u" yields field "X" and rest ";a=u". A trailing ';' yields an empty field, which is
    // rejected.
    rest.remove_prefix(1);  // the ';'
    size_t end = rest.find(';');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string a, b;
    // An ACL field that fails to decode makes its condition false and ends in the final else, so
    // it is an error, not skipped. A repeated "a=" or "d=" replaces the earlier one.
    if (field == "X") {
      s->ownNamespaces = true;
    } else if (startsWith(field, "a=") && pctDecode(field.substr(2), &a)) {
      s->accessAcl = a;
    } else if (startsWith(field, "d=") && pctDecode(field.substr(2), &a)) {
      s->defaultAcl = a;
    } else if (startsWith(field, "x=")) {
      std::string_view nv = field.substr(2);
      size_t eq = nv.find('=');
      if (eq == std::string_view::npos || eq == 0 || !pctDecode(nv.substr(0, eq), &a) ||
          !pctDecode(nv.substr(eq + 1), &b)) {
        return fail(kBadArgs, "malformed attribute field in buffer");
      }
      s->attrs.emplace_back(a, b);
    } else {
      return fail(kBadArgs, "malformed attribute buffer field");
    }
  }
  return okStatus();
}

Status readAttrSet(const std::string& path, bool ownNamespaces, AttrSet* s, bool* aclSupported) {
  *s = AttrSet{};
  s->ownNamespaces = ownNamespaces;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat " + path, errno);
  *aclSupported = !S_ISLNK(st.st_mode);
  if (*aclSupported) {
    Status r = aclText(path, ACL_TYPE_ACCESS, &s->accessAcl);
    // Missing ACL support is reported through the flag instead of failing the read, so the
    // attributes below are still collected.
    if (!r.ok() && (r.status == ENOTSUP || r.status == ENOSYS)) {
      *aclSupported = false;
    } else if (!r.ok()) {
      return r;
    } else if (S_ISDIR(st.st_mode)) {
      if (Status d = aclText(path, ACL_TYPE_DEFAULT, &s->defaultAcl); !d.ok()) return d;
    }
  }
  std::vector<std::string> stored;
  if (Status r = listAttrs(path, &stored); !r.ok()) return r;
  for (const auto& name : stored) {
    std::optional<std::string> listed = listedAttrName(name);
    if (!listed) continue;
    bool wanted = startsWith(*listed, "user.") || (ownNamespaces && isOwnNamespace(*listed));
    if (!wanted) continue;
    std::optional<std::string> value;
    if (Status r = getAttr(path, name, &value); !r.ok()) return r;
    // An attribute removed between the listing and this read comes back without a value and is
    // left out.
    if (value) s->attrs.emplace_back(*listed, *value);
  }
  return okStatus();
}

namespace {

// Removes the attributes of the namespaces the set covers ("user.", and the file system's own
// ones for a set read with them) that are neither in the set nor recorded by tagforge for the
// entry's current object.
Status removeOthers(const std::string& path, const AttrSet& s) {
  std::vector<std::string> keep;
  if (Status r = taggedNames(path, &keep); !r.ok()) return r;
  for (const auto& [name, value] : s.attrs) keep.push_back(name);
  std::vector<std::string> stored;
  if (Status r = listAttrs(path, &stored); !r.ok()) return r;
  for (const auto& name : stored) {
    std::optional<std::string> listed = listedAttrName(name);
    if (!listed) continue;
    const bool covered =
        startsWith(*listed, "user.") || (s.ownNamespaces && isOwnNamespace(*listed));
    // Comparison uses listed names, removal the stored one. Without ownNamespaces, "zel."
    // attributes are not covered and stay even when the set lacks them.
    if (!covered || std::find(keep.begin(), keep.end(), *listed) != keep.end()) continue;
    if (Status r = removeAttr(path, name); !r.ok()) return r;
  }
  return okStatus();
}

// Removes any ACL beyond the mode bits (access and default).
Status clearAcls(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat " + path, errno);
  if (S_ISLNK(st.st_mode)) return okStatus();
  // Dropping this attribute leaves just the mode bits. ENOTSUP means the file system keeps no
  // ACLs, so there is nothing to clear.
  if (Status r = removeAttr(path, "system.posix_acl_access"); !r.ok() && r.status != ENOTSUP) {
    return r;
  }
  if (S_ISDIR(st.st_mode)) {
    if (Status r = removeAttr(path, "system.posix_acl_default"); !r.ok() && r.status != ENOTSUP) {
      return r;
    }
  }
  return okStatus();
}

}  // namespace

// Replaces only the access ACL; attributes, a directory's default ACL and the tagforge record stay
// as they are.
Status applyAclText(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat " + path, errno);
  // The ACL calls follow links; a link itself carries no ACL.
  if (S_ISLNK(st.st_mode)) return fail(kBadArgs, "a symbolic link carries no ACL");
  return setAcl(path, ACL_TYPE_ACCESS, text);
}

Status applyAttrSet(const std::string& path, const AttrSet& s) {
  // Checked before any change, so a buffer naming "trusted.blobferry.etag" cannot overwrite the
  // private records.
  for (const auto& [name, value] : s.attrs) {
    if (!startsWith(name, "user.") && !isOwnNamespace(name)) {
      return fail(kBadArgs, "attribute outside the user and file-system namespaces: " + name);
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat " + path, errno);
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    // A link carries no ACL and no user attributes; only the file system's own ones.
    if (s.accessAcl || s.defaultAcl) return fail(kBadArgs, "a symbolic link carries no ACL");
    for (const auto& [name, value] : s.attrs) {
      if (!isOwnNamespace(name)) {
        return fail(kBadArgs, "a symbolic link carries no attribute " + name);
      }
    }
  } else {
    if (s.defaultAcl && !S_ISDIR(st.st_mode)) {
      return fail(kBadArgs, "only a directory carries a default ACL");
    }
    if (Status r = clearAcls(path); !r.ok()) return r;
    if (s.accessAcl) {
      if (Status r = setAcl(path, ACL_TYPE_ACCESS, *s.accessAcl); !r.ok()) return r;
    }
    if (s.defaultAcl) {
      if (Status r = setAcl(path, ACL_TYPE_DEFAULT, *s.defaultAcl); !r.ok()) return r;
    }
  }
  // Needs the tagforge record to know which names to keep, so it must run before forgetTagged.
  // Dropping the record last also lets a repeated run after a failure keep the same names.
  if (Status r = removeOthers(path, s); !r.ok()) return r;
  for (const auto& [name, value] : s.attrs) {
    if (Status r = setAttr(path, storedAttrName(name), value); !r.ok()) return r;
  }
  return forgetTagged(path);
}

}  // namespace standin
