// The request's command line: parseCmdLine defines every option on a fresh FlagSet bound to the
// request's config, parses the argument list, applies the derived settings, prints the usage or
// version text when asked and checks that the options fit the operation. parseInputPipe reads the
// keys from standard input for -interactive requests.
//
// Every text (parse errors, usage, help, version) goes to the given TextSink, standard error by
// default. Both functions work only on the given record, so concurrent requests do not interfere;
// parseInputPipe reads the shared standard input, and bytes its reader buffers beyond the key
// lines are lost to other readers of that descriptor.
#pragma once

#include <string>
#include <vector>

#include "src/errors/error.h"
#include "src/frontend/flag_set.h"
#include "src/request/config.h"

namespace bf {

// Defines every option of a request on fs, bound to its field of c (each field is reset to the
// option's default). The one option table: parseCmdLine, the usage text and the manual page
// are all made from it.
void defineOptions(FlagSet& fs, config& c);

// Parses and checks the argument list into c. Returns null when the record is filled and valid,
// or when the operation was "help" or "version" and its text has been printed; a
// HelpRequestedError (see isHelpRequested) when -h or -help was given; else a nonBrevError that
// refuses the request (exit status 156).
Err parseCmdLine(const std::vector<std::string>& args, config& c);
Err parseCmdLine(const std::vector<std::string>& args, config& c, const TextSink& out);

// Writes the usage text of the "help" operation: the usage line, the option list of fs and the
// line of supported operations.
void help(const FlagSet& fs, const TextSink& out);

// Reads the access key, the secret key and the session token, one line each, from standard input
// (or from fd) through a 4096-byte buffered reader of its own. An empty first or second line
// (a bare line break) is refused; the end of input leaves the remaining keys empty.
Err parseInputPipe(config& c);
Err parseInputPipe(config& c, int fd);

}  // namespace bf
