// Percent-encoding of URL path elements and query values as both store APIs expect it: every
// byte except the unreserved characters A-Z a-z 0-9 - _ . ~ (and "/" when asked) becomes %XX
// with upper-case digits. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace bf {

std::string urlEscape(std::string_view s, bool keepSlash);

}  // namespace bf
