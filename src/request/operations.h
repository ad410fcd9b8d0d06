// Operation numbers: the operation word of a request maps to one of these numbers, which is
// stored in config::operation and compared by every later step. Pure; safe from any thread.
#pragma once

#include <string>

namespace bf {

inline constexpr int kOpHelp = 1;
inline constexpr int kOpVersion = 2;
inline constexpr int kOpDownload = 3;
inline constexpr int kOpUpload = 4;
inline constexpr int kOpDelete = 5;
inline constexpr int kOpList = 6;
inline constexpr int kOpListv2 = 7;
inline constexpr int kOpHead = 8;
inline constexpr int kOpBcreate = 9;
inline constexpr int kOpBdelete = 10;
inline constexpr int kOpRename = 11;
inline constexpr int kOpReplace = 12;
inline constexpr int kOpCopy = 13;
inline constexpr int kOpLookupts = 14;
inline constexpr int kOpGetobjmetats = 15;
inline constexpr int kOpShowinfo = 16;
inline constexpr int kOpUploadAttrs = 17;
inline constexpr int kOpBlookup = 18;
inline constexpr int kOpDownloadAll = 19;

// The operation number of an operation word (exact, case-sensitive); 0 for an unknown word.
int operationByString(const std::string& word);

}  // namespace bf
