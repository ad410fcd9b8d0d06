# Entry points for developers and CI. Every target installs what is missing first.
JOBS ?= 2
BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
REL_BUILD ?= build/release
PREFIX ?= /usr/local
# The project's own builds treat warnings as errors; a plain cmake build does not.
CMAKE_FLAGS = -G Ninja -DBF_WERROR=ON
# The version line (release, git description, commit time) is taken when cmake configures.
# Builds go through ccache when it is installed (see CMakeLists.txt); with paths taken relative
# to the checkout, a fresh clone reuses what other checkouts on the machine compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps build release install deb test test-asan test-tsan demo bench fuzz format clean

deps:
	@bash scripts/install-deps.sh

# Configure and build with AddressSanitizer + UBSan (the build the tests run on).
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DBF_SANITIZE=address
	cmake --build $(BUILD) -j $(JOBS)

release: deps
	cmake -S . -B $(REL_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release
	# The programs and their manual pages only: the tests are built and run by the sanitizer builds.
	cmake --build $(REL_BUILD) -j $(JOBS) --target blobferry nodeforge tagforge manpages

# blobferry and its manual page, and the stand-in helpers (component "standins") under PREFIX.
install: release
	cmake --install $(REL_BUILD) --prefix $(PREFIX)

# Debian packages blobferry and blobferry-standins in $(REL_BUILD).
deb: release
	cd $(REL_BUILD) && cpack -G DEB

test: test-asan test-tsan

test-asan: build
	bash tests/run-ctest.sh $(BUILD)

# ThreadSanitizer run of the unit tests of the concurrent parts.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DBF_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $$(bash tests/concurrent-targets.sh)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest -L concurrent -LE integration --output-on-failure -j $(JOBS)

demo: release
	bash scripts/demo.sh $(REL_BUILD)

# Every benchmark, then one table of blobferry against the reference tools (bench/table.sh).
bench: release
	bash bench/table.sh $(REL_BUILD)

# libFuzzer targets, 60 s each.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_FLAGS) -DBF_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
	cmake --build build/fuzz -j $(JOBS) --target $$(cd tests/fuzz && ls *_fuzz.cc | sed 's/\.cc$$//' | tr '\n' ' ')
	# Run in a scratch directory: inputs with -l would write a log file into the working directory.
	cd $$(mktemp -d) && for f in $(CURDIR)/build/fuzz/*_fuzz; do $$f -max_total_time=60 -rss_limit_mb=2048 || exit 1; done

format:
	clang-format-14 -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build
