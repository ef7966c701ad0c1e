# Convenience targets over CMake.  `make test` configures, builds and runs
# every test suite from a fresh clone (tests/README.md says what each holds).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

PREFIX ?= /usr/local

# Given to every CMake build below: HIX_WERROR=ON makes compiler warnings
# errors (CI sets it); CMAKE_ARGS adds any other settings.
HIX_WERROR ?= OFF
CMAKE_ARGS ?=
CONFIGURE = $(GENERATOR) -DHIX_WERROR=$(HIX_WERROR) $(CMAKE_ARGS)
# The main build folder, configured the same way by every target that uses it.
CONFIGURE_BUILD = cmake -S . -B $(BUILD) $(CONFIGURE) -DCMAKE_BUILD_TYPE=Release
# And the benchmarks' folder, shared by bench and bench-forms.
CONFIGURE_BENCH = cmake -S . -B $(BUILD)-bench $(CONFIGURE) -DCMAKE_BUILD_TYPE=Release -DHIX_BUILD_BENCH=ON -DHIX_BUILD_TESTS=OFF

.PHONY: all install consumer-test demo test test-cpp test-asan test-tsan fuzz fuzz-smoke bench tool-bench bench-forms windows windows-bench windows-test clean format-check
.PHONY: python python-test python-install python-bench view-test view-unit-test view-bench imagej-test video-test video-bench cluster-test cluster-bench

# libtiff for the tool's TIFF output and libmicrohttpd for `hix view`: installed when root, named otherwise.
TOOL_DEPS := scripts/tool-deps.sh

all:
	$(TOOL_DEPS)
	$(CONFIGURE_BUILD)
	cmake --build $(BUILD) -j $(JOBS)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# Builds a small host program against an installed copy, with find_package and
# with pkg-config, and builds hix inside a host's project with add_subdirectory.
consumer-test: all
	HIX_WERROR=$(HIX_WERROR) tests/consumer_test.sh $(BUILD)

# Sample movies of several formats, their properties, frames at 8 and 16
# bits (and a TIFF stack where the tool has TIFF), and labelled contact sheets;
# and one movie as a camera records them: dim and noisy, with a trigger time
# and 24 frames before the trigger, its sheet stretched and labelled by number.
DEMO := $(BUILD)/demo
HIX := $(BUILD)/tools/hix
demo: all
	rm -rf $(DEMO) && mkdir -p $(DEMO)
	for f in gray12 rgb24 rgb48 raw12; do \
	  $(HIX) sample $(DEMO)/$$f.cine --format $$f --size 320x240 --frames 48 || exit 1; done
	$(HIX) sample $(DEMO)/camera.cine --format gray12 --size 320x240 --frames 48 --dim 6 --noise 8 \
	  --first-number -24 --trigger 2026-12-24T20:15:27.123456Z
	$(HIX) info $(DEMO)/gray12.cine $(DEMO)/rgb24.cine $(DEMO)/rgb48.cine $(DEMO)/raw12.cine $(DEMO)/camera.cine
	$(HIX) export $(DEMO)/rgb24.cine --frames 0-3 -o $(DEMO)/rgb24-%02d.png
	$(HIX) export $(DEMO)/gray12.cine --frames 10 -o $(DEMO)/gray12-frame10.png
	$(HIX) export $(DEMO)/gray12.cine --frames 10 --depth 16 -o $(DEMO)/gray12-frame10-16bit.png
	$(HIX) export $(DEMO)/rgb48.cine --frames 0-3 --depth 16 -o $(DEMO)/rgb48-16bit-%02d.png
	if $(HIX) export --help | grep -q 'without libtiff'; then \
	  echo "(this hix has no TIFF: install libtiff-dev for the TIFF stack)"; \
	else $(HIX) export $(DEMO)/gray12.cine --depth 16 --stack -o $(DEMO)/gray12-stack.tif; fi
	$(HIX) sheet $(DEMO)/rgb48.cine -o $(DEMO)/rgb48-sheet.png --count 12
	$(HIX) sheet $(DEMO)/gray12.cine -o $(DEMO)/gray12-sheet.png --count 8 --thumb 120 --levels auto
	$(HIX) sheet $(DEMO)/camera.cine -o $(DEMO)/camera-sheet.png --count 8 --thumb 120 --levels auto --by number
	$(HIX) export $(DEMO)/camera.cine --by number --frames -2-2 --depth 16 -o $(DEMO)/camera-number%d.png
	@echo; echo "The demo's movies and pictures are in $(DEMO):"; ls $(DEMO)

# The suites `make test` runs, one word each: every one is a make target
# that exits 0 when it passed, non-zero when it failed, and 77 after printing
# one line "skipped: <reason>" when it cannot run here (not root and a
# package missing, a package that cannot be installed).  As root, each
# installs what it needs.  A suite named here whose target this checkout
# does not have is reported as skipped, not built here.
SUITES := test-cpp python-test view-test imagej-test cluster-test video-test

# Every suite, then one line for each: passed, failed, or skipped and why.
# Fails when any suite failed.
test:
	@scripts/run-suites.sh "$(MAKE)" $(BUILD)/test-logs $(SUITES)

# The C++ suite alone, for daily work: the library, its internal interface,
# failing system calls, the tool, and the fuzz corpus replayed.  Every test
# stops after HIX_TEST_TIMEOUT seconds (CMake's; ctest's --timeout for any
# test added without one).
TEST_TIMEOUT ?= 180
test-cpp: all
	scripts/test-deps.sh
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

# The suite again under AddressSanitizer and UndefinedBehaviorSanitizer: any report fails.
test-asan:
	$(TOOL_DEPS)
	cmake -S . -B $(BUILD)-asan $(CONFIGURE) -DCMAKE_BUILD_TYPE=Debug -DHIX_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

# Many threads, each on handles of its own, under ThreadSanitizer.
test-tsan:
	$(TOOL_DEPS)
	cmake -S . -B $(BUILD)-tsan $(CONFIGURE) -DCMAKE_BUILD_TYPE=Debug -DHIX_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT) -R 'Threads\.'

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, on all cores
# for FUZZ_SECONDS. New inputs go to $(BUILD)-fuzz/corpus, crashes to
# $(BUILD)-fuzz/artifacts; add each crash, once fixed, to fuzz/crashers
# under a name that says what it caught (fuzz/crashers/README.md).
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= $(JOBS)
FUZZ_BUILD := $(BUILD)-fuzz
fuzz:
	cmake -S . -B $(FUZZ_BUILD) $(CONFIGURE) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHIX_FUZZ=ON \
	  -DHIX_SANITIZE=address,undefined -DHIX_BUILD_TESTS=OFF -DHIX_BUILD_TOOLS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target hix_fuzzer hix_make_seeds
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/seeds $(FUZZ_BUILD)/artifacts
	$(FUZZ_BUILD)/fuzz/hix_make_seeds $(FUZZ_BUILD)/seeds
	cd $(FUZZ_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ./fuzz/hix_fuzzer -fork=$(FUZZ_JOBS) -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=16384 -malloc_limit_mb=128 -rss_limit_mb=2048 -dict=$(CURDIR)/fuzz/hix.dict \
	  -artifact_prefix=artifacts/ corpus seeds $(CURDIR)/fuzz/corpus $(CURDIR)/fuzz/crashers
	@if ls $(FUZZ_BUILD)/artifacts/* >/dev/null 2>&1; then echo "fuzzing found crashes:"; ls $(FUZZ_BUILD)/artifacts; exit 1; fi

# A short fuzzing run, for CI.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=60

# Times hix_read against reading and copying the frame's bytes; prints the
# ratios. BENCH_ARGS passes options, e.g. BENCH_ARGS="--cpu 5 --rounds 401".
BENCH_ARGS ?=
bench:
	$(CONFIGURE_BENCH)
	cmake --build $(BUILD)-bench -j $(JOBS) --target hix_bench
	$(BUILD)-bench/bench/hix_bench $(BENCH_ARGS)

# The tool's benchmark (bench/tool_bench.cpp), built beside hix_bench; run it
# as bench/README.md says.
tool-bench:
	$(CONFIGURE_BENCH)
	cmake --build $(BUILD)-bench -j $(JOBS) --target hix_tool_bench

# Each output form through reader_read_frame against the full-depth read and
# one pass of the best kernel. BENCH_ARGS as for bench, e.g. "--only rgb48".
bench-forms:
	$(CONFIGURE_BENCH)
	cmake --build $(BUILD)-bench -j $(JOBS) --target hix_form_bench
	$(BUILD)-bench/bench/hix_form_bench $(BENCH_ARGS)

# The 32-bit Windows DLL, cross-compiled with MinGW-w64, and the whole suite under Wine.
WINDOWS_BUILD := $(BUILD)-windows
windows:
	scripts/windows-deps.sh
	cmake -S . -B $(WINDOWS_BUILD) $(CONFIGURE) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The same benchmark for the DLL, cross-built and run under Wine.
WINDOWS_BENCH_BUILD := $(BUILD)-windows-bench
windows-bench:
	scripts/windows-deps.sh
	cmake -S . -B $(WINDOWS_BENCH_BUILD) $(CONFIGURE) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake -DHIX_BUILD_BENCH=ON -DHIX_BUILD_TESTS=OFF
	cmake --build $(WINDOWS_BENCH_BUILD) -j $(JOBS) --target hix_bench
	mkdir -p $(WINDOWS_BENCH_BUILD)/wine
	WINEPREFIX=$(abspath $(WINDOWS_BENCH_BUILD))/wine WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
	cd $(WINDOWS_BENCH_BUILD)/bin && WINEPREFIX=$(abspath $(WINDOWS_BENCH_BUILD))/wine WINEDEBUG=-all \
	  wine ./hix_bench.exe $(BENCH_ARGS)

windows-test: windows
	mkdir -p $(WINDOWS_BUILD)/wine
	WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
	WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine WINEDEBUG=-all \
	  ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

# The Python module hix, built into $(BUILD)/python for PYTHON (Debian's
# python3 by default, not whichever python3 comes first on PATH).  The
# packages it needs come from scripts/python-deps.sh: installed when root,
# named otherwise.
PYTHON ?= /usr/bin/python3
PYTHON_DIR := $(abspath $(BUILD))/python
PYTHON_TESTKIT_DIR := $(abspath $(BUILD))/python-testkit
PYTHON_VENV := $(abspath $(BUILD))/python-venv
PYTHON_DEPS :=
python:
	scripts/python-deps.sh $(PYTHON_DEPS) $(PYTHON)
	$(CONFIGURE_BUILD) -DHIX_BUILD_PYTHON=ON -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build $(BUILD) -j $(JOBS) --target hix_python
	@echo; echo "The hix module is built for $(PYTHON), in $(PYTHON_DIR). Use it with:"
	@echo "  PYTHONPATH=$(PYTHON_DIR) $(PYTHON)"

# The module's tests under pytest, on the package as `pip install .` installs
# it: into a fresh virtual environment that sees PYTHON's own packages, built
# offline from them (no package index is asked).  A wheel is built the same
# way, for the tests to look into.  What older builds left in the tree is
# thrown away first, so that the tests see what these leave: nothing, as
# setup.py builds in a temporary folder of its own.  The test kit comes
# from the CMake build.
python-test: PYTHON_DEPS := --test
python-test: python
	rm -rf $(PYTHON_VENV) build-setuptools python/hix.egg-info
	$(PYTHON) -m venv --system-site-packages $(PYTHON_VENV)
	$(PYTHON_VENV)/bin/pip install -q --no-build-isolation --no-index --no-deps $(CURDIR)
	$(PYTHON_VENV)/bin/python -m build --wheel --no-isolation --outdir $(PYTHON_VENV)/wheel $(CURDIR) >/dev/null
	cd $(PYTHON_TESTKIT_DIR) && HIX_BUILD_DIR=$(abspath $(BUILD)) HIX_INSTALLED_IN=$(PYTHON_VENV) \
	  PYTHONPATH=$(PYTHON_TESTKIT_DIR) PYTHONPYCACHEPREFIX=$(PYTHON_TESTKIT_DIR)/pycache \
	  timeout 1200 $(PYTHON_VENV)/bin/python -m pytest -q -p no:cacheprovider $(CURDIR)/python/tests

# The package alone into PREFIX, where PYTHON finds it (for /usr/local: PREFIX/lib/python3.X/dist-packages).
python-install: python
	cmake --install $(BUILD) --prefix $(PREFIX) --component python

# read_into and m[i] against the reader's own reads, threads, and Dask; see bench/README.md.
python-bench: PYTHON_DEPS := --test
python-bench: python
	PYTHONPATH=$(PYTHON_DIR):$(PYTHON_TESTKIT_DIR) PYTHONPYCACHEPREFIX=$(PYTHON_DIR)/pycache $(PYTHON) bench/python_bench.py
	PYTHONPATH=$(PYTHON_DIR):$(PYTHON_TESTKIT_DIR) PYTHONPYCACHEPREFIX=$(PYTHON_DIR)/pycache $(PYTHON) bench/python_dask_bench.py

# to_dask on a dask.distributed cluster of hosts that each mount the movie:
# network namespaces on a bridge, each host with its own loop device and
# private mount of one squashfs image (tests/cluster/run.sh says how it is
# built).  Root only: anyone else gets "skipped: <reason>" and status 77,
# before anything is installed or built.  What it needs comes from
# scripts/cluster-deps.sh.
cluster-test:
	@tests/cluster/run.sh --preflight
	scripts/cluster-deps.sh $(PYTHON)
	$(MAKE) --no-print-directory python PYTHON_DEPS=--test
	tests/cluster/run.sh test $(PYTHON) $(PYTHON_DIR) $(PYTHON_TESTKIT_DIR)

# The per-frame mean on that cluster (two hosts of two worker processes)
# against a LocalCluster of four, and to_dask's costs per open and per
# chunk; see bench/README.md.
cluster-bench:
	@tests/cluster/run.sh --preflight
	scripts/cluster-deps.sh $(PYTHON)
	$(MAKE) --no-print-directory python PYTHON_DEPS=--test
	PYTHONPATH=$(PYTHON_DIR):$(PYTHON_TESTKIT_DIR) PYTHONPYCACHEPREFIX=$(PYTHON_DIR)/pycache $(PYTHON) bench/python_open_bench.py
	tests/cluster/run.sh bench $(PYTHON) $(PYTHON_DIR) $(PYTHON_TESTKIT_DIR)

# The page's parts that need no page (levels and the 8-bit rule, measures,
# times, the address's fragment, playback's rate) under Node's own test
# runner, no packages needed; view-test runs them first.
view-unit-test:
	@command -v node >/dev/null 2>&1 || { echo "skipped: node is not installed (Debian's nodejs; scripts/view-deps.sh installs it as root)"; exit 77; }
	@node -e 'process.exit(+process.versions.node.split(".")[0] >= 18 ? 0 : 1)' || { echo "skipped: node $$(node --version) has no test runner (18 or later is needed)"; exit 77; }
	node --test tests/view/unit/

# `hix view` over HTTP (pytest with http.client) and in headless Chromium
# (Selenium); what it needs comes from scripts/view-deps.sh.  The browser
# tests keep screenshots of the page and its parts in $(BUILD)/view-test/.
VIEW_TEST_DIR := $(abspath $(BUILD))/view-test
view-test: all
	scripts/view-deps.sh $(PYTHON)
	$(MAKE) --no-print-directory view-unit-test
	cmake --build $(BUILD) -j $(JOBS) --target hix_view_fixture
	@$(HIX) --help | grep -q '^  view ' || { echo "skipped: this hix was built without view (it needs libmicrohttpd-dev)"; exit 77; }
	mkdir -p $(VIEW_TEST_DIR)
	cd $(VIEW_TEST_DIR) && HIX_BUILD_DIR=$(abspath $(BUILD)) HIX_VIEW_OUTPUT=$(VIEW_TEST_DIR) \
	  PYTHONPYCACHEPREFIX=$(VIEW_TEST_DIR)/pycache timeout 900 $(PYTHON) -m pytest -q -p no:cacheprovider $(CURDIR)/tests/view
	@echo "The page's screenshots: $(VIEW_TEST_DIR)/hix-view*.png"

# hix's TIFF files opened in ImageJ itself (Debian's imagej, headless under
# Xvfb), their values compared with the movies' samples.  scripts/imagej-deps.sh
# installs ImageJ and Xvfb as root; where they cannot be, it prints
# "skipped: REASON" and the recipe stops with status 77 (make itself then
# exits 2, naming "Error 77").
imagej-test: all
	@scripts/imagej-deps.sh
	cmake --build $(BUILD) -j $(JOBS) --target hix_imagej_tests
	timeout -k 10 900 $(BUILD)/tests/hix_imagej_tests

# The server's frames a second to 1 and 8 local clients and its first byte,
# and the page's playback and scrubs in headless Chromium; see bench/README.md.
VIEW_BENCH_ARGS ?=
view-bench: all
	scripts/view-deps.sh $(PYTHON)
	PYTHONPYCACHEPREFIX=$(abspath $(BUILD))/pycache $(PYTHON) bench/view_bench.py --hix $(HIX) $(VIEW_BENCH_ARGS)

# Whether the C and C++ sources are laid out as .clang-format says (clang-format 14);
# scripts/format.sh --apply lays them out.
format-check:
	scripts/format.sh --check

# `hix export` to MP4 and WebM: the C++ tests (GStreamer's qtdemux,
# matroskademux and libvpx's vp9dec read what hix wrote) and headless
# Chromium's <video> element (tests/video, pytest and Selenium).  What it
# needs comes from scripts/video-deps.sh; without it, and when it cannot be
# installed, one line "skipped: <reason>" and status 77.  A frame of a
# labelled clip is kept in $(BUILD)/video-test/labelled-frame.png.
VIDEO_TEST_DIR := $(abspath $(BUILD))/video-test
video-test: all
	@scripts/video-deps.sh $(PYTHON); status=$$?; [ $$status -eq 0 ] || exit $$status
	@if $(HIX) export --help | grep -q 'writes no video'; then \
	  echo "skipped: $$($(HIX) export --help | sed -n 's/^This hix writes no video: //p')"; exit 77; fi
	cmake --build $(BUILD) -j $(JOBS) --target hix_tool_video_tests hix_video_fixture
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT) -L video
	mkdir -p $(VIDEO_TEST_DIR)
	cd $(VIDEO_TEST_DIR) && HIX_BUILD_DIR=$(abspath $(BUILD)) HIX_VIDEO_OUTPUT=$(VIDEO_TEST_DIR) \
	  PYTHONPYCACHEPREFIX=$(VIDEO_TEST_DIR)/pycache timeout 900 $(PYTHON) -m pytest -q -p no:cacheprovider $(CURDIR)/tests/video
	@echo "A frame of a labelled clip: $(VIDEO_TEST_DIR)/labelled-frame.png"

# Export of 1,000 frames of 1280x800 12-bit to MP4 against the same encoder
# pipeline fed from memory, then the largest memory of a 1,000- and a
# 100,000-frame export; see bench/README.md.  VIDEO_BENCH_FRAMES and
# VIDEO_BENCH_ROUNDS change the first.
VIDEO_BENCH_FRAMES ?= 1000
VIDEO_BENCH_ROUNDS ?= 3
VIDEO_BENCH_DIR := $(abspath $(BUILD))-bench/video-bench
video-bench:
	$(TOOL_DEPS)
	$(CONFIGURE_BENCH)
	cmake --build $(BUILD)-bench -j $(JOBS) --target hix_tool hix_video_bench
	rm -rf $(VIDEO_BENCH_DIR) && mkdir -p $(VIDEO_BENCH_DIR)
	$(BUILD)-bench/bench/hix_video_bench speed $(BUILD)-bench/tools/hix $(VIDEO_BENCH_DIR) $(VIDEO_BENCH_FRAMES) $(VIDEO_BENCH_ROUNDS)
	$(BUILD)-bench/bench/hix_video_bench memory $(BUILD)-bench/tools/hix $(VIDEO_BENCH_DIR)
	rm -rf $(VIDEO_BENCH_DIR)

clean:
	rm -rf $(BUILD) $(BUILD)-* build-setuptools
