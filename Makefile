# Thin wrapper over CMake. `make test` installs missing Debian packages,
# configures, builds and runs the test suite.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Debian's interpreter, where python3-numpy and the rest are installed
PYTHON ?= /usr/bin/python3

.PHONY: all deps configure build test test-install install test-portable test-generic build-aarch64 test-aarch64 test-asan test-tsan \
  fuzz demo clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	KELVANE_LIBRARY=$(CURDIR)/$(BUILD_DIR)/libKelvaneDll.so MPLBACKEND=Agg OMP_WAIT_POLICY=PASSIVE \
	  $(PYTHON) -m pytest -q python/tests

# Installs the library, its headers, CMake and pkg-config packages and
# kelvane-fit under $(PREFIX).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Installs into a temporary prefix and builds and runs a C, a C++ and a
# Python host against it (scripts/test-install.sh).
test-install: build
	PYTHON=$(PYTHON) scripts/test-install.sh $(BUILD_DIR)

# One binary runs on every x86-64 processor: the core and host tests on an
# emulated processor without AVX (QEMU's Nehalem), where the portable path
# must be the one chosen and no wider instruction may be reached. Left out,
# as they check nothing the processor decides and take a hundred times as
# long emulated: the long searches of the smeared and tunnelling cases (the
# short cases and the kernels' own tests run every lane path the long ones
# reach), the kill loop across checkpoints and the lifecycle stress rounds.
QEMU_CPU ?= Nehalem
# the several-measurement fits' searches (thousands of iterations), too
PORTABLE_HOST_SKIP = SeveralMeasurements.Two*:SeveralMeasurements.TheSide*:SeveralMeasurements.AShared*:SeveralMeasurements.ABacking*:SeveralMeasurements.AFitted*:SeveralMeasurements.Layers*:SeveralMeasurements.AMeasurementWithout*
# and the thick film's block scoring (full walks of 48 million slice-angles)
PORTABLE_SKIP = Cases/FastScoringFit.*LongSearch/*smeared*:Cases/FastScoringFit.*LongSearch/absorbing_tunnelling:SavedState.Kills*:FastScoringThickFilm.*
test-portable: build
	KELVANE_EXPECT_SIMD=sse2 OMP_WAIT_POLICY=PASSIVE qemu-x86_64 -cpu $(QEMU_CPU) $(BUILD_DIR)/tests/kelvane_tests \
	  --gtest_filter=-$(PORTABLE_SKIP)
	OMP_WAIT_POLICY=PASSIVE qemu-x86_64 -cpu $(QEMU_CPU) $(BUILD_DIR)/tests/kelvane_host_tests \
	  --gtest_filter=-LifecycleStress.*:$(PORTABLE_HOST_SKIP)

# The library without its x86 files, on the generic lanes that other
# processors use: the core tests on this machine, but the kill loop across
# checkpoints, which checks files, not lanes.
test-generic: deps
	cmake -S . -B build-generic -DCMAKE_BUILD_TYPE=Release -DKELVANE_GENERIC_SIMD=ON -DKELVANE_BUILD_BENCH=OFF \
	  -DKELVANE_BUILD_TOOLS=OFF
	cmake --build build-generic -j $(JOBS) --target kelvane_tests
	KELVANE_EXPECT_SIMD=generic OMP_WAIT_POLICY=PASSIVE build-generic/tests/kelvane_tests \
	  --gtest_filter=-SavedState.Kills*

# A cross build for 64-bit ARM with Debian's toolchain (scripts/install-cross-deps.sh
# installs what it needs, arm64 multiarch packages included), and its core
# tests under QEMU's user-mode emulator (slow: about a quarter of an hour).
build-aarch64:
	@scripts/install-cross-deps.sh
	cmake -S . -B build-aarch64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DKELVANE_BUILD_BENCH=OFF -DKELVANE_BUILD_TOOLS=OFF
	cmake --build build-aarch64 -j $(JOBS) --target KelvaneDll kelvane_tests

test-aarch64: build-aarch64
	KELVANE_EXPECT_SIMD=generic OMP_WAIT_POLICY=PASSIVE qemu-aarch64 -L /usr/aarch64-linux-gnu \
	  build-aarch64/tests/kelvane_tests

# The whole suite under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer; any finding fails the run. Left out: the
# measured fits, and the two loops that SIGKILL fits in processes of their
# own and check the files they leave (the resume code they reach runs here
# in the other resume tests; the killed processes' memory is never checked).
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE=address,undefined \
	  -DKELVANE_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --label-exclude measured \
	  --exclude-regex 'CrashSafety.KilledFitsResume|SavedState.KillsAcrossSaves'

# Bounded libFuzzer runs of the input readers (scripts/fuzz.sh), 40 s each
# in CI, whose time on two cores is bounded.
FUZZ_SECONDS ?= 40
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_FUZZ=ON \
	  -DKELVANE_SANITIZE=address,undefined -DKELVANE_OPENMP=OFF -DKELVANE_BUILD_TESTS=OFF \
	  -DKELVANE_BUILD_BENCH=OFF -DKELVANE_BUILD_TOOLS=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_saved_file fuzz_settings fuzz_readers
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

# The concurrency tests under ThreadSanitizer, with the kernels in the calling
# thread (the sanitizer cannot see into the OpenMP runtime).
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE=thread \
	  -DKELVANE_OPENMP=OFF -DKELVANE_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target kelvane_host_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/kelvane_host_tests

# Fits the shipped example; each run starts over, earlier runs are moved
# into $(DEMO_OUT)/previous-*/.
DEMO_OUT ?= $(BUILD_DIR)/demo
# Builds only the library and the tool, not the tests and benchmarks.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvane-fit
	$(BUILD_DIR)/kelvane-fit examples/organic-film/data.dat \
	  --settings examples/organic-film/settings.toml --out $(DEMO_OUT) --fresh
	@echo "the figure: $(DEMO_OUT)/fit.png"

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
