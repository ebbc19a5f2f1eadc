# Thin wrapper around CMake so that the two set-up commands work on a fresh clone.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE   ?= cmake
CTEST   ?= ctest

.PHONY: all deps build configure test test-sanitize test-tsan fuzz demo install clean

all: build

# Installs the build's tools and libraries where they are missing.
deps:
	@.ci/deps

# Configuring every time is cheap and repairs a folder left by a failed run.
configure: deps
	$(CMAKE) -S . -B $(BUILD)

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && $(CTEST) --output-on-failure -j $(JOBS)

# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of its own; the first report of
# either ends the run. A failed allocation must reach the code's own
# out-of-memory handling, as it does unsanitized, rather than end in the
# sanitizer's report; leak checking stays on. The install test builds its
# own plain copy whatever tree runs it, so it runs in `make test` only.
SANITIZE_BUILD ?= build-sanitize

test-sanitize: deps
	$(CMAKE) -S . -B $(SANITIZE_BUILD) -DVORMAK_SANITIZE=ON
	$(CMAKE) --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) --output-on-failure -j $(JOBS) -LE install

# The threaded runs again, built with ThreadSanitizer in a folder of its
# own: the program's end-to-end tests, the threads test among them, run the
# sanitized program, whose first report fails the run; the colour and
# packed-line unit tests come along. Runs under an address-space cap are
# left out: the sanitizer's shadow memory cannot live within one.
TSAN_BUILD ?= build-tsan

test-tsan: deps
	$(CMAKE) -S . -B $(TSAN_BUILD) -DVORMAK_TSAN=ON
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS) --target vormak cli_test colour_test pbmline_test
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
	  $(CTEST) --output-on-failure -j $(JOBS) -R '^(ThreadsTest|ColourTest|PbmLineTest|CliTest)\.' \
	  -E 'MemoryLimit|RejectedInputsLeaveNoFile'

# Fuzzes every reader of outside input with AFL++ for FUZZ_SECONDS each, all
# targets at once; fails on any crash or hang.
FUZZ_SECONDS ?= 60

fuzz:
	@.ci/deps fuzz
	tests/fuzz/fuzz.sh $(FUZZ_SECONDS)

# Splits the sample image into its planes under build/demo/, replacing the
# planes of an earlier run.
demo: build
	mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && ../bin/vormak ../../examples/sample.ppm sample -O -X -Q1
	@echo
	@echo "demo: planes written to $(BUILD)/demo:"
	@ls -l $(BUILD)/demo

PREFIX  ?= /usr/local

install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) build-afl build-afl-asan build-fuzz
