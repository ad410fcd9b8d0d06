// The symbolic mode of the show-info report.
#include "src/ops/common/show_info_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ios>

namespace bf {
namespace {

// Checks symbolicMode against a table of modes. Special letters come before the nine permission
// letters and replace a regular file's dash, but follow a directory's "d": 04755 on a file gives
// "urwxr-xr-x", and 03775 on a directory gives "dgtrwxrwxr-x".
TEST(SymbolicMode, TypeAndSpecialLettersThenPermissions) {
  struct Case {
    mode_t mode;
    const char* text;
  };
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},   {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},   {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0700, "Srwx------"},  {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},  {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02750, "grwxr-x---"},  {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFREG | 06000, "ug---------"}, {S_IFDIR | 03775, "dgtrwxrwxr-x"},
  };
  for (const Case& c : cases) EXPECT_EQ(symbolicMode(c.mode), c.text) << std::oct << c.mode;
}

}  // namespace
}  // namespace bf
