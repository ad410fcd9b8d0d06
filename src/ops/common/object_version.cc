/*
 * Reduces both ETags to their bare text before comparing them.
 */
#include "src/ops/common/object_version.h"

#include "src/util/ascii.h"

namespace bf {
namespace {

std::string_view unquoted(std::string_view e) {
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') return e.substr(1, e.size() - 2);
  return e;
}

}  // namespace

bool sameVersionEtag(std::string_view a, std::string_view b) {
  a = unquoted(a);
  b = unquoted(b);
  // Testing a is enough: an empty b cannot equal a non-empty a.
  return !a.empty() && asciiLower(a) == asciiLower(b);
}

}  // namespace bf
