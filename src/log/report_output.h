// Reports that operations print on standard output (the show-info report). Each report is
// written as one block under a process-wide lock, so that reports of concurrent requests never
// mix line by line.
//
// In server mode the answer stream has a descriptor of its own and standard output is pointed
// at standard error when the answers came from it (cmd/blobferry), so a report never lands
// between or inside answer lines.
//
// Thread-safe.
#pragma once

#include <string_view>

namespace bf {

// Writes one block of report text, whole, to standard output. Failures are reported on
// standard error.
void writeReportBlock(std::string_view block);

}  // namespace bf
