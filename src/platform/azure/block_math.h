// Arithmetic of ranged downloads and block uploads: how a byte range of a blob is cut into
// blocks, the Range header of one block, and block names. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bf::azure {

struct ByteRange {
  int64_t offset = 0;
  int64_t count = 0;
  bool operator==(const ByteRange&) const = default;
};

// Block size used when the caller gives none (0 or less).
inline constexpr int64_t kDefaultBlockSize = 4 * 1024 * 1024;
// The service's limit on the number of blocks committed to one block blob.
inline constexpr int64_t kMaxBlocksPerBlob = 50000;

// An upload keeps the blocks in flight that it is asked for, but never more buffers than fit in
// kMaxInFlightBytes (one at least) nor more than kMaxInFlightBlocks sending threads: the part
// limit that -max-upload-parts sets for S3 names the blocks in flight for Azure, and a value
// meant as a part count (10000) would otherwise hold 10000 block buffers and threads at once.
inline constexpr int64_t kMaxInFlightBytes = 512 * 1024 * 1024;
inline constexpr int kMaxInFlightBlocks = 64;
// The blocks an upload of blockSize-byte blocks keeps in flight when asked for `requested`
// (less than 1 counts as 1).
int blocksInFlight(int64_t requested, int64_t blockSize);

// The number of bytes a download of (offset, count) covers for a blob of blobSize bytes: count
// itself when positive; with count 0 (to the end), blobSize - offset. A result of 0 or less
// means nothing is to be transferred.
int64_t resolveCount(int64_t offset, int64_t count, int64_t blobSize);

// Cuts [offset, offset + count) into consecutive blocks of blockSize bytes (the last one may be
// shorter). Empty when count is 0 or less. blockSize 0 or less means kDefaultBlockSize.
std::vector<ByteRange> splitRange(int64_t offset, int64_t count, int64_t blockSize);

// "bytes=first-last" for a range of at least one byte.
std::string rangeHeader(const ByteRange& r);

// The tag that one upload's block names carry, unique per upload and saying which node and
// process made it: "<8 hex digits of a hash of the host name>.<process id, 8 hex>.<nonce, 8
// hex>". A block of a dead upload that reaches the service late then never bears a name that a
// later upload of the same blob commits.
std::string uploadTag(std::string_view host, int64_t pid, uint32_t nonce);

// The Base64 block name of block number index of the upload tagged `tag`. All names of one
// upload have the same length, as the service requires of the blocks of one blob.
std::string blockId(std::string_view tag, int64_t index);

}  // namespace bf::azure
