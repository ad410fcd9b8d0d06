#include "src/request/operations.h"

#include <array>
#include <string_view>
#include <utility>

namespace bf {

int operationByString(const std::string& word) {
  static constexpr std::array<std::pair<std::string_view, int>, 19> kWords = {{
      {"help", kOpHelp},
      {"version", kOpVersion},
      {"download", kOpDownload},
      {"upload", kOpUpload},
      {"delete", kOpDelete},
      {"list", kOpList},
      {"listv2", kOpListv2},
      {"head", kOpHead},
      {"bcreate", kOpBcreate},
      {"bdelete", kOpBdelete},
      {"rename", kOpRename},
      {"replace", kOpReplace},
      {"copy", kOpCopy},
      {"lookupts", kOpLookupts},
      {"getobjmetats", kOpGetobjmetats},
      {"showinfo", kOpShowinfo},
      {"upload-attrs", kOpUploadAttrs},
      {"blookup", kOpBlookup},
      {"downloadall", kOpDownloadAll},
  }};
  for (const auto& [w, n] : kWords) {
    if (w == word) return n;
  }
  return 0;
}

}  // namespace bf
