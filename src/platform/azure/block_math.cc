#include "src/platform/azure/block_math.h"

#include <algorithm>
#include <cstdio>

#include "src/util/base64.h"

namespace bf::azure {

int64_t resolveCount(int64_t offset, int64_t count, int64_t blobSize) {
  if (count > 0) return count;
  return blobSize - offset;
}

std::vector<ByteRange> splitRange(int64_t offset, int64_t count, int64_t blockSize) {
  if (blockSize <= 0) blockSize = kDefaultBlockSize;
  std::vector<ByteRange> out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>((count + blockSize - 1) / blockSize));
  for (int64_t done = 0; done < count; done += blockSize) {
    int64_t n = count - done < blockSize ? count - done : blockSize;
    out.push_back({offset + done, n});
  }
  return out;
}

std::string rangeHeader(const ByteRange& r) {
  return "bytes=" + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.count - 1);
}

std::string uploadTag(std::string_view host, int64_t pid, uint32_t nonce) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (char ch : host) {
    hash ^= static_cast<unsigned char>(ch);
    hash *= 16777619u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x.%08x.%08x", hash, static_cast<uint32_t>(pid), nonce);
  return buf;
}

std::string blockId(std::string_view tag, int64_t index) {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%08lld", static_cast<long long>(index));
  return base64Encode("bf." + std::string(tag) + buf);
}

int blocksInFlight(int64_t requested, int64_t blockSize) {
  if (blockSize <= 0) blockSize = kDefaultBlockSize;
  const int64_t byMemory = std::max<int64_t>(1, kMaxInFlightBytes / blockSize);
  return static_cast<int>(
      std::max<int64_t>(1, std::min({requested, byMemory, int64_t{kMaxInFlightBlocks}})));
}

}  // namespace bf::azure
