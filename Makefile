# Convenience targets over CMake.  `make test` configures, builds and runs
# the whole suite from a fresh clone.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all test test-asan bench windows windows-test clean

all:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The suite again under AddressSanitizer and UndefinedBehaviorSanitizer: any report fails.
test-asan:
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DHIX_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# Times hix_read against copying the frame's bytes; prints the ratios.
bench:
	cmake -S . -B $(BUILD)-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DHIX_BUILD_BENCH=ON -DHIX_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS) --target hix_bench
	$(BUILD)-bench/bench/hix_bench

# The 32-bit Windows DLL, cross-compiled with MinGW-w64, and the whole suite under Wine.
WINDOWS_BUILD := $(BUILD)-windows
windows:
	scripts/windows-deps.sh
	cmake -S . -B $(WINDOWS_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

windows-test: windows
	mkdir -p $(WINDOWS_BUILD)/wine
	WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
	WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine WINEDEBUG=-all \
	  ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-*
