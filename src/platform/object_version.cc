#include "src/platform/object_version.h"

#include "src/util/ascii.h"

namespace bf {
namespace {

std::string_view bareEtag(std::string_view e) {
  if (e.substr(0, 2) == "W/") e.remove_prefix(2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

}  // namespace

bool sameVersionEtag(std::string_view a, std::string_view b) {
  return asciiLower(bareEtag(a)) == asciiLower(bareEtag(b));
}

}  // namespace bf
