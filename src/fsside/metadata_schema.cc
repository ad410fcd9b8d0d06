#include "src/fsside/metadata_schema.h"

#include "src/util/timefmt.h"

namespace bf::meta {
namespace {

char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string replaceAll(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A character of an HTTP token (tchar).
bool isTokenChar(char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return isAsciiLetter(c) || isAsciiDigit(c) || kMarks.find(c) != std::string_view::npos;
}

}  // namespace

std::string metadataObjectName(std::string_view objectName) {
  return std::string(kMetadataObjectPrefix) + std::string(objectName);
}

std::string firstBlockName(std::string_view objectName) {
  return std::string(kFirstBlockPrefix) + std::string(objectName);
}

std::string blockObjectName(int64_t n, std::string_view blockUid) {
  return std::to_string(n) + "-" + std::string(blockUid);
}

int64_t lastBlockNumber(int64_t size, int64_t blockSize) {
  if (size <= 1 || blockSize <= 0) return 0;
  return (size - 1) / blockSize;
}

bool isDirectoryObjectName(std::string_view objectName) {
  return objectName.empty() || objectName.back() == '/';
}

std::string canonicalName(std::string_view name) {
  std::string out(name.size(), '\0');
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    out[i] = upper ? toUpperAscii(name[i]) : toLowerAscii(name[i]);
    upper = name[i] == '-';
  }
  return out;
}

std::string lowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

std::string azureName(std::string_view name) { return replaceAll(name, '-', '_'); }

std::string canonicalFromAzure(std::string_view name) {
  return canonicalName(replaceAll(name, '_', '-'));
}

bool s3CarriesName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool azureCarriesName(std::string_view name) {
  const std::string az = azureName(name);
  if (az.empty() || isAsciiDigit(az.front())) return false;
  for (char c : az) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

bool storeCarriesValue(std::string_view value) {
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string storeNameKey(std::string_view name) { return lowerName(replaceAll(name, '_', '-')); }

bool isSecretName(std::string_view name) { return lowerName(name) == "zelobj.skey"; }

std::string loggableValue(std::string_view name, std::string_view value) {
  if (isSecretName(name)) return "********";
  return std::string(value);
}

std::string formatUtcTime(int64_t epochSeconds) { return formatEpochSecondsUTC(epochSeconds); }

bool namesMetadataObject(const std::map<std::string, std::string>& metadata,
                         std::string_view marker) {
  const std::string want = lowerName(marker);
  for (const auto& [name, value] : metadata) {
    if (lowerName(name) == want) return value == kXattrValue;
  }
  return false;
}

std::string xattrNameForStoreName(std::string_view storeName) {
  if (storeName == kCanonBlockUid) return kXattrBlockUid;
  if (storeName == kCanonBlockSize) return kXattrBlockSize;
  if (storeName == kCanonObjBucket || storeName == kCanonObjEndpoint ||
      storeName == kCanonObjAkey || storeName == kCanonObjSkey) {
    return lowerName(storeName);
  }
  static constexpr std::string_view kApplied[] = {
      kCanonUid,  kCanonGid, kCanonMode,    kCanonAtime,    kCanonMtime,
      kCanonSize, kCanonAcl, kCanonSymlink, kCanonXattrBuf, kCanonXattr,
  };
  for (std::string_view n : kApplied) {
    if (storeName == n) return "";
  }
  return std::string(kXattrUserPrefix) + lowerName(storeName);
}

}  // namespace bf::meta
