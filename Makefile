# Thin wrapper around CMake so that the two set-up commands work on a fresh clone.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE   ?= cmake
CTEST   ?= ctest

# VQ_TESTS=OFF builds the program and the library without the tests, and so
# without GoogleTest. CMAKE_ARGS passes more settings to CMake (CI adds
# -DCMAKE_COMPILE_WARNING_AS_ERROR=ON and the compiler).
VQ_TESTS   ?= ON
CMAKE_ARGS ?=

.PHONY: all deps build configure test test-sanitize test-tsan fuzz demo install clean

all: build

# Installs what building and testing need where it is missing, and says
# what it installs. Only deps, test, test-sanitize, fuzz and demo do this;
# all, build and install never install packages.
deps:
	@.ci/deps

# Configuring every time is cheap and repairs a folder left by a failed run.
configure:
	$(CMAKE) -S . -B $(BUILD) -DVQ_TESTS=$(VQ_TESTS) $(CMAKE_ARGS)

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory build VQ_TESTS=ON
	cd $(BUILD) && $(CTEST) --output-on-failure -j $(JOBS)

# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of its own; the first report of
# either ends the run. A failed allocation must reach the code's own
# out-of-memory handling, as it does unsanitized, rather than end in the
# sanitizer's report; leak checking stays on. The install test builds its
# own plain copy whatever tree runs it, so it runs in `make test` only.
SANITIZE_BUILD ?= build-sanitize

test-sanitize: deps
	$(CMAKE) -S . -B $(SANITIZE_BUILD) -DVORMAK_SANITIZE=ON -DVQ_TESTS=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:suppressions=$(CURDIR)/tests/ubsan.supp $(CTEST) --output-on-failure -j $(JOBS) -LE install

# The threaded runs again, built with ThreadSanitizer in a folder of its
# own: the program's end-to-end tests, the threads test among them, run the
# sanitized program, whose first report fails the run; the colour,
# packed-line and PNG writer unit tests come along. Runs under an
# address-space cap are left out: the sanitizer's shadow memory cannot live
# within one.
TSAN_BUILD ?= build-tsan

test-tsan: deps
	$(CMAKE) -S . -B $(TSAN_BUILD) -DVORMAK_TSAN=ON
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS) --target vormak cli_test colour_test pbmline_test threads_test nearest_test planes_test quant_test raster_test png_test deflate_test
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
	  $(CTEST) --output-on-failure -j $(JOBS) -R '^(DeflateTest|ThreadsTest|ThreadFanOutTest|NearestTest|PlanesTest|QuantTest|ColourTest|ColourCensusTest|PbmLineTest|CliTest|MappedInputTest|RasterTest|VqquantBandsTest|PngWriterTest)\.' \
	  -E 'MemoryLimit|RejectedInputsLeaveNoFile'

# Fuzzes every reader of outside input with AFL++ for FUZZ_SECONDS each, all
# targets at once; fails on any crash or hang.
FUZZ_SECONDS ?= 60

fuzz:
	@.ci/deps fuzz
	tests/fuzz/fuzz.sh $(FUZZ_SECONDS)

# Splits the sample image into its planes under build/demo/, replacing the
# planes of an earlier run. Needs only a compiler and CMake, and builds only
# the program.
demo:
	@.ci/deps build
	$(CMAKE) -S . -B $(BUILD) -DVQ_TESTS=OFF $(CMAKE_ARGS)
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target vormak
	mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && ../bin/vormak ../../examples/sample.ppm sample -O -X -Q1
	@echo
	@echo "demo: planes written to $(BUILD)/demo:"
	@ls -l $(BUILD)/demo

PREFIX  ?= /usr/local

# DESTDIR, when given, stages the files under DESTDIR/PREFIX.
install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) build-shared build-afl build-afl-asan build-fuzz
	rm -rf build-clang  # CI's clang build
