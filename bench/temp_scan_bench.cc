// Micro-benchmark of the clean-up that a -rename download runs before it makes its temporary
// file: one scan of the cached file's directory for the temporary files of dead downloads
// (removeDeadDownloadTemps), in directories of 1 000 to 1 000 000 entries of other names (the
// scan is bounded at kMaxTempScanEntries entries, so the largest shows the bound's cost). Nothing
// matches, so every run reads the same directory; the cost is the directory listing and a name
// comparison per entry. The directory lives in BENCH_DIR, else /dev/shm, else /tmp; the page
// cache is warm (a directory a download writes into is in use).
//
// Build with -DBF_BENCH=ON and run <build>/temp_scan_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/ops/common/download_temp.h"

namespace {

std::string benchRoot() {
  if (const char* d = std::getenv("BENCH_DIR")) return d;
  struct stat st {};
  return ::stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
}

// A directory of n empty files named like cached files ("file-<i>"), made once per size.
std::string directoryOf(int64_t n) {
  const std::string dir = benchRoot() + "/bf-temp-scan-" + std::to_string(n);
  if (std::filesystem::exists(dir + "/done")) return dir;
  std::filesystem::create_directories(dir);
  for (int64_t i = 0; i < n; ++i) {
    const std::string p = dir + "/file-" + std::to_string(i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  int fd = ::open((dir + "/done").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return dir;
}

void BM_ScanForDeadTemps(benchmark::State& state) {
  const std::string dir = directoryOf(state.range(0));
  const std::string cached = dir + "/file-7";
  for (auto _ : state) {
    benchmark::DoNotOptimize(bf::removeDeadDownloadTemps(AT_FDCWD, cached, nullptr));
  }
  state.SetItemsProcessed(state.iterations() *
                          std::min<int64_t>(state.range(0), bf::kMaxTempScanEntries));
}
BENCHMARK(BM_ScanForDeadTemps)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
