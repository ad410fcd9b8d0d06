// Shared pieces of the stand-in file-system helpers (nodeforge, tagforge) that let blobferry run
// end to end on a plain Linux file system: outcome values with exit statuses, the run record
// of BLOBFERRY_HELPER_LOG, the mapping of the file system's own attribute namespaces ("zel.",
// "zelobj.") onto "trusted.", extended-attribute access without following links, value
// tokens, and small parsers.
//
// Each stand-in is a short-lived single-threaded process; nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Outcome of one step: status 0 is success; otherwise the process exits with `status` after
// printing `message` on standard error.
struct Status {
  int status = 0;
  std::string message;
  bool ok() const { return status == 0; }
};
inline Status okStatus() { return {}; }
Status fail(int status, std::string message);
// A failed system call: exit status errno, message "<what>: <strerror>".
Status sysFail(const std::string& what, int errnum);

// Exit status for invalid arguments (EINVAL).
inline constexpr int kBadArgs = 22;

// Prints "<tool>: <message>" on standard error (when there is a message) and returns the
// status to exit with.
int finish(const char* tool, const Status& s);

// Appends one line describing this run to $BLOBFERRY_HELPER_LOG, when set:
//   <tool> "<arg1>" "<arg2>" ... stdin=<N>
// Each argument is in double quotes with backslash escapes (\" \\ \n \r \t, \xHH for other
// bytes outside printable ASCII); N is the number of bytes read from standard input. The line
// is one appending write, so concurrent runs do not interleave.
void recordRun(const char* tool, int argc, char** argv, size_t stdinBytes);
std::string quoteArg(std::string_view arg);

// Attribute names: the file system's own namespaces are kept under "trusted.".
//   "zel.x" / "zelobj.x"   <-> "trusted.zel.x" / "trusted.zelobj.x"
// Other "trusted." and "system." names are private to the stand-ins and never listed.
std::string storedAttrName(std::string_view name);
// The listed name of a stored attribute, or nullopt for one that is not shown.
std::optional<std::string> listedAttrName(std::string_view stored);
bool isOwnNamespace(std::string_view name);  // "zel." or "zelobj." (listed form)

// Private attributes: the recorded ETag, the ETag whose data the entry holds completely, and
// the names tagforge set for the recorded ETag (see noteTagged).
inline constexpr char kEtagAttr[] = "trusted.blobferry.etag";
inline constexpr char kCompleteAttr[] = "trusted.blobferry.complete";
inline constexpr char kTaggedAttr[] = "trusted.blobferry.tagged";

// Extended attributes of a path, never following a final symbolic link.
Status listAttrs(const std::string& path, std::vector<std::string>* stored);
// nullopt with ok status when the attribute is absent.
Status getAttr(const std::string& path, const std::string& stored,
               std::optional<std::string>* value);
Status setAttr(const std::string& path, const std::string& stored, std::string_view value);
Status removeAttr(const std::string& path, const std::string& stored);  // absent is fine

// The record of what "tagforge setxattr" set. Applying object metadata sets the object's
// attributes with tagforge first and then writes the attribute buffer (or "clear-xattrs"),
// which replaces the attributes the buffer carries; the names tagforge set for the entry's
// current ETag belong to the same object and are kept. The record is tied to the ETag the
// entry had when they were set, so a record left by an earlier object version keeps nothing.
//   noteTagged:   adds names to the record of the entry's current ETag (a new record when the
//                 entry's ETag changed since);
//   taggedNames:  the names recorded for the entry's current ETag (empty otherwise);
//   forgetTagged: removes the record.
Status noteTagged(const std::string& path, const std::vector<std::string>& names);
Status taggedNames(const std::string& path, std::vector<std::string>* names);
Status forgetTagged(const std::string& path);

// A value as a blank-free printable token: the text itself when it is blank-free printable
// ASCII, else "0x" and lower-case hex digits. A value that itself has the hex form is printed
// as it is unless its decoded bytes would need hex, so "0x4142" stays "0x4142" while the value
// "0x2020" (the hex form of two blanks) is printed in hex.
std::string encodeValueToken(std::string_view value);
// The inverse: a "0x" token is decoded only when it is the form encodeValueToken gives its
// decoded bytes; every other text is the value itself. So decode(encode(v)) == v for every v,
// and a token that encode would print as it is comes back unchanged.
std::string decodeValueToken(std::string_view token);

// Percent codec for the attribute buffer: every byte outside [A-Za-z0-9._:,+-] becomes %HH.
std::string pctEncode(std::string_view s);
bool pctDecode(std::string_view s, std::string* out);

// Strict decimal parsing (optional sign, digits only).
bool parseInt64(std::string_view s, int64_t* out);

// "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)" to seconds and nanoseconds since the epoch.
bool parseTime(std::string_view s, int64_t* sec, int64_t* nsec);

// dir + "/" + name.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace standin
