# Thin wrapper around CMake so that the two set-up commands work on a fresh clone.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE   ?= cmake
CTEST   ?= ctest

.PHONY: all build configure test demo install clean

all: build

# Configuring every time is cheap and repairs a folder left by a failed run.
configure:
	$(CMAKE) -S . -B $(BUILD)

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && $(CTEST) --output-on-failure -j $(JOBS)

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
	rm -rf $(BUILD)
