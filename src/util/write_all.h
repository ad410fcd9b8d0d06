// Writing a whole buffer to a descriptor: the one loop that goes on after partial writes and
// interrupted calls, for the log, the reports, the list files and the request server's answers.
//
// No state; safe from any thread (writes to one descriptor from several threads interleave as
// the kernel's writes do).
#pragma once

#include <cstddef>
#include <string_view>

namespace bf {

// Writes all of data to fd. Returns 0, or the errno value of the write that failed (EIO for a
// write that made no progress without an error). *written (optional) receives the bytes that
// went out.
int writeAll(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace bf
