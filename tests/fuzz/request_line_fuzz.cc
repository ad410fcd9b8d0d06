// libFuzzer target: request-line splitting (percent-decoding included) and the codec itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/frontend/request_line.h"
#include "src/util/percent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  bf::ParsedRequestLine parsed = bf::parseInputString(bf::trimSpace(line));
  (void)parsed;
  // Encoding then decoding gives the (UTF-8-repaired) input back.
  std::string repaired = bf::PercentDecode(bf::PercentEncode(line));
  if (bf::PercentEncode(repaired) != bf::PercentEncode(line)) __builtin_trap();
  return 0;
}
