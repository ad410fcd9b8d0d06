// Reports that operations print on standard output (the show-info report). In the one-argument
// form of the request server, standard output is also the answer stream: the server installs a
// block writer that writes under its answer lock, so that a report is written as one block
// between two answer lines and never splits one. Without an installed writer a block goes to
// descriptor 1 directly.
//
// Thread-safe: the writer is installed once, before any request thread exists; blocks may be
// written from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace bf {

using ReportBlockWriter = std::function<void(std::string_view block)>;

// Installs the writer used for every later block (null: back to descriptor 1).
void setReportBlockWriter(ReportBlockWriter writer);

// Writes one block of report text, whole. Failures are reported on standard error.
void writeReportBlock(std::string_view block);

}  // namespace bf
