// Pure rules of the metadata application: how stored metadata values turn into owner ids, mode
// bits and extended-attribute lists, and how metadata appears in debug lines (secrets and the
// opaque attribute buffer never in the clear). Shared by the S3 and Azure appliers.
//
// Pure functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"

namespace bf {

// A number that did not parse, written as the Go standard library writes it:
// `strconv.ParseUint: parsing "x": invalid syntax` (or `value out of range`).
class NumError : public Error {
 public:
  NumError(std::string func, std::string input, bool outOfRange)
      : func_(std::move(func)), input_(std::move(input)), outOfRange_(outOfRange) {}
  std::string text() const override;
  bool outOfRange() const { return outOfRange_; }

 private:
  std::string func_;
  std::string input_;
  bool outOfRange_;
};

// "zel-mode": an unsigned decimal number of at most 32 bits (no sign, no blanks). Returns a
// NumError for anything else.
Err parseStoredMode(std::string_view text, uint32_t* out);

// The permission bits applied for a stored mode word: its lowest nine bits, plus set-user-ID,
// set-group-ID and sticky only for bits 23, 22 and 20 of the number. The set-id and sticky bits
// of a stored file mode (04000, 02000, 01000) are therefore not restored.
mode_t modeToApply(uint32_t stored);

// "zel-uid" / "zel-gid": a signed decimal number (optional sign); text that is not a number
// gives 0; a number beyond 64 bits gives the nearest 64-bit limit. The result is handed to the
// system call as its id type (so -1 leaves the id unchanged).
int64_t parseOwnerId(std::string_view text);

// A signed decimal 64-bit number with an optional sign, nothing else. False when it does not
// parse or is out of range.
bool parseInt64(std::string_view text, int64_t* out);

// The value of a metadata entry as it may appear in a debug line: the secret key masked; the
// attribute buffer, which may carry the file system's own attributes (secret key included) in
// the helper's encoding, shown only by its length; every other value unchanged. `name` may be
// in any of the name forms.
std::string metadataLogValue(std::string_view name, std::string_view value);

// Extended attributes to set on an entry: name and value, in order.
using XattrList = std::vector<std::pair<std::string, std::string>>;

// The extended-attribute helper's command line as written to debug lines, with the values of
// secret attributes masked.
std::string setxattrLogText(const std::string& helper, const std::string& path,
                            const XattrList& attrs);

}  // namespace bf
