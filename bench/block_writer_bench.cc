// Micro-benchmarks of the block-aligned download writer.
//
// A download of kTotal bytes is fed to the writer the way the managed downloader does it:
// parts of one block each, spread over W workers, every part delivered as runs of `chunk`
// bytes. The target lives in /dev/shm when it exists, so that the numbers show the writer's own
// cost (locking, copying, system calls) more than the disk's; BENCH_DIR names another directory
// (the file system's own allocation costs, e.g. ext4's for large writes, show only on a disk).
// The writer runs in its block mode and its direct mode; a baseline writes every run with its
// own pwrite and no writer at all.
//
// Build with -DBF_BENCH=ON and run <build>/block_writer_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "src/fsside/block_writer.h"

namespace {

constexpr int64_t kTotal = 256LL << 20;  // 256 MiB

std::string benchPath() {
  struct stat st {};
  const char* env = std::getenv("BENCH_DIR");
  std::string dir = env != nullptr && *env != '\0'                      ? env
                    : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                                                                        : "/tmp";
  return dir + "/bf-block-writer-bench." + std::to_string(getpid());
}

const std::vector<char>& source() {
  static const std::vector<char> data = [] {
    std::vector<char> d(static_cast<size_t>(kTotal));
    uint32_t x = 2463534242u;
    for (auto& c : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return d;
  }();
  return data;
}

// Runs `workers` threads over the parts of the download (parts of partSize bytes);
// write(at, n) delivers one run.
template <class WriteFn>
void feed(int workers, int64_t partSize, int64_t chunk, WriteFn write) {
  const int64_t parts = (kTotal + partSize - 1) / partSize;
  std::vector<std::thread> threads;
  for (int k = 0; k < workers; ++k) {
    threads.emplace_back([=, &write] {
      for (int64_t part = k; part < parts; part += workers) {
        const int64_t end = std::min(kTotal, (part + 1) * partSize);
        for (int64_t at = part * partSize; at < end; at += chunk) {
          if (!write(at, std::min(chunk, end - at))) return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Arguments: workers, block size in KiB, run size in KiB, and 1 for a ranged download (one
// sequential stream whose runs cross block boundaries) or 0 for parts of one block each.
template <bf::CreateFileAndBufWriter::Mode kMode>
void BM_Writer(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int64_t block = state.range(1) << 10;
  const int64_t chunk = state.range(2) << 10;
  const int64_t partSize = state.range(3) ? kTotal : block;
  const std::string path = benchPath();
  const char* data = source().data();
  bf::ErrorLogInfo elog;
  for (auto _ : state) {
    std::remove(path.c_str());
    bf::CreateFileAndBufWriter w(path, block, workers, 0, &elog, kMode);
    feed(workers, partSize, chunk, [&](int64_t at, int64_t n) {
      return w.WriteAt(data + at, static_cast<size_t>(n), at) == nullptr;
    });
    if (w.Close(false, nullptr) != nullptr) state.SkipWithError("writer failed");
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// The same feed with one pwrite per run and no buffering.
void BM_PwritePerRun(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int64_t block = state.range(1) << 10;
  const int64_t chunk = state.range(2) << 10;
  const int64_t partSize = state.range(3) ? kTotal : block;
  const std::string path = benchPath();
  const char* data = source().data();
  for (auto _ : state) {
    std::remove(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    feed(workers, partSize, chunk, [&](int64_t at, int64_t n) {
      return pwrite(fd, data + at, static_cast<size_t>(n), at) == n;
    });
    close(fd);
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void shapes(benchmark::internal::Benchmark* b) {
  // Default download (8 MiB parts, 16 KiB runs as delivered by the HTTP client) with 1, 8 and
  // 32 workers; small blocks; ranged streams with runs smaller and larger than a block.
  for (int w : {1, 8, 32}) b->Args({w, 8192, 16, 0});
  b->Args({8, 1024, 64, 0});
  b->Args({1, 8192, 16, 1});
  b->Args({1, 64, 256, 1});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_Writer, bf::CreateFileAndBufWriter::Mode::kBlocks)->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Writer, bf::CreateFileAndBufWriter::Mode::kDirect)->Apply(shapes);
BENCHMARK(BM_PwritePerRun)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
