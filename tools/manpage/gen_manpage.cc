// Writes the manual page blobferry(1) from its template and from the program's own tables: the
// option list comes from the same option definitions that print -h, and every operation word
// that the dispatcher accepts must have a description here, so the page cannot fall behind the
// program.
//
//   gen_manpage TEMPLATE OUTPUT VERSION DATE
//
// The template's lines "@OPERATIONS@" and "@OPTIONS@" are replaced by the generated entries,
// "@VERSION@" and "@DATE@" anywhere by the given texts. Exit status 0 on success, 1 with a
// message on standard error otherwise (unreadable template, missing marker, an operation word
// without description or a description of an unknown word).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/frontend/cmdline.h"
#include "src/frontend/flag_set.h"
#include "src/log/errorlog.h"
#include "src/request/config.h"
#include "src/request/operations.h"

namespace {

struct Operation {
  const char* word;
  const char* text;
};

// One entry per operation word, in the order the page lists them.
const Operation kOperations[] = {
    {"download",
     "Copy the object \\fB\\-o\\fP into the cached file \\fB\\-p\\fP, whole or the byte range of "
     "\\fB\\-offset\\fP and \\fB\\-length\\fP; with \\fB\\-m\\fP only when the object changed "
     "since that time (status 237 otherwise). \\fB\\-setetag\\fP records the object's ETag and "
     "time on the file, \\fB\\-acl\\fP with \\fB\\-P\\fP applies the object's metadata, "
     "\\fB\\-rename\\fP writes a temporary file that replaces the cached file when complete."},
    {"upload",
     "Store the cached file \\fB\\-p\\fP as the object \\fB\\-o\\fP. With \\fB\\-tagforge\\fP or "
     "\\fB\\-acl\\fP the file's owner, group, mode, times, extended attributes and ACL travel as "
     "object metadata. With \\fB\\-disable\\-large\\-attr\\fP each attribute travels under its "
     "own name, within 1800 bytes of names and values; one whose name or value the store cannot "
     "carry (S3 takes header names, Azure identifiers, both printable ASCII values) is left out, "
     "and an error line names it."},
    {"upload-attrs", "Replace only the object's metadata with the file's current attributes."},
    {"delete", "Delete the object \\fB\\-o\\fP (and its metadata object, if any)."},
    {"list",
     "Write the bucket's objects into the list file \\fB\\-p\\fP (older listing request of S3)."},
    {"listv2",
     "Write the bucket's objects into the list file \\fB\\-p\\fP, optionally under "
     "\\fB\\-prefix\\fP and rolled up at \\fB\\-delimiter\\fP."},
    {"head",
     "Write the object's properties to the file \\fB\\-p\\fP; with \\fB\\-nodeforge\\fP create "
     "the cache entry without data instead."},
    {"lookupts",
     "Look the object up and create the matching cache entry (file, directory or link) without "
     "data, unless \\fB\\-T\\fP and \\fB\\-E\\fP show that the cached file is current."},
    {"getobjmetats",
     "Create the cache entry of the object and apply its metadata: extended attributes, owner, "
     "group, mode, times, link target and ACL."},
    {"rename",
     "Copy the object \\fB\\-o\\fP to \\fB\\-to\\fP and delete the original, after a rename in "
     "the cache."},
    {"replace",
     "Store the cached file as the object \\fB\\-to\\fP in place of \\fB\\-o\\fP (S3 only)."},
    {"copy", "Copy the object \\fB\\-o\\fP within the store (to \\fB\\-to\\fP when given)."},
    {"downloadall",
     "Fill the fileset \\fB\\-fset\\-path\\fP from the bucket, or from the names in "
     "\\fB\\-list\\-file\\fP, with \\fB\\-download\\-threads\\fP workers; progress goes to "
     "standard output."},
    {"showinfo", "Print a side-by-side report of the cached file and its object."},
    {"bcreate", "Create the bucket (container) \\fB\\-b\\fP."},
    {"blookup", "Check that the bucket (container) \\fB\\-b\\fP exists."},
    {"bdelete", "Delete the bucket (container) \\fB\\-b\\fP."},
    {"help", "Print the usage text and the option list on standard error."},
    {"version",
     "Print the version line on standard error: the program name, the release number with the "
     "source revision, the time of that revision and the build host."},
};

// Text for a troff text line: backslashes escaped, a leading control character neutralised.
std::string troffText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Every operation number from help to the last one has exactly one description, and every
// description names an accepted word.
bool checkOperations(std::string* why) {
  std::set<int> seen;
  for (const Operation& op : kOperations) {
    const int n = bf::operationByString(op.word);
    if (n == 0) {
      *why = std::string("described operation \"") + op.word + "\" is not accepted";
      return false;
    }
    if (!seen.insert(n).second) {
      *why = std::string("operation \"") + op.word + "\" is described twice";
      return false;
    }
  }
  for (int n = bf::kOpHelp; n <= bf::kOpDownloadAll; ++n) {
    if (!seen.count(n)) {
      *why = "operation number " + std::to_string(n) + " has no description";
      return false;
    }
  }
  return true;
}

std::string operationEntries() {
  std::string out;
  for (const Operation& op : kOperations) {
    out += ".TP\n.B " + troffText(op.word) + "\n" + op.text + "\n";
  }
  return out;
}

std::string optionEntries() {
  bf::config c;
  c.keyInfo = std::make_shared<bf::keyinfo>();
  c.elogInfo = std::make_shared<bf::ErrorLogInfo>();
  bf::FlagSet fs("blobferry", nullptr);
  bf::defineOptions(fs, c);
  std::string out;
  for (const auto& o : fs.options()) {
    out += ".TP\n";
    if (o.valueWord.empty()) {
      out += ".B \\-" + troffText(o.name) + "\n";
    } else {
      out += ".BI \\-" + troffText(o.name) + " \" " + o.valueWord + "\"\n";
    }
    out += troffText(o.usage + o.defaultNote) + "\n";
  }
  return out;
}

bool replaceAll(std::string* s, const std::string& marker, const std::string& with) {
  bool found = false;
  for (size_t pos = s->find(marker); pos != std::string::npos;
       pos = s->find(marker, pos + with.size())) {
    s->replace(pos, marker.size(), with);
    found = true;
  }
  return found;
}

int fail(const std::string& why) {
  std::cerr << "gen_manpage: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: gen_manpage TEMPLATE OUTPUT VERSION DATE");
  std::string why;
  if (!checkOperations(&why)) return fail(why);

  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string page = buf.str();

  const std::pair<std::string, std::string> markers[] = {
      {"@OPERATIONS@\n", operationEntries()},
      {"@OPTIONS@\n", optionEntries()},
      {"@VERSION@", argv[3]},
      {"@DATE@", argv[4]},
  };
  for (const auto& [marker, text] : markers) {
    if (!replaceAll(&page, marker, text)) return fail("template lacks " + marker);
  }

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << page;
  out.close();
  if (!out) return fail(std::string("cannot write ") + argv[2]);
  return 0;
}
