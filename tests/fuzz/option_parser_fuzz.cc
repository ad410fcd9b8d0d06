// Fuzz target for the request's command line: the input, split on NUL bytes, is one argument
// list, parsed into a fresh record as the request runner would. Nothing may crash or leak.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/frontend/cmdline.h"

namespace {

// The option name of an argument ("--v=1" gives "v"), or "" for a non-option.
std::string_view optionName(std::string_view a) {
  if (a.size() < 2 || a[0] != '-') return {};
  a.remove_prefix(a[1] == '-' ? 2 : 1);
  return a.substr(0, a.find('='));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(cur);
  // -v would turn on the request log (files in the working directory, helper runs); the log
  // line itself is not what is fuzzed here, so the option is replaced by another flag.
  for (auto& a : args) {
    if (optionName(a) == "v") a = "-S";
  }

  bf::config c{};
  c.maxRetries = 3;
  c.elogInfo = std::make_shared<bf::ErrorLogInfo>();
  c.keyInfo = std::make_shared<bf::keyinfo>();
  std::string out;
  bf::Err err = bf::parseCmdLine(args, c, [&](const std::string& t) { out += t; });
  if (err) (void)err->text();
  return 0;
}
