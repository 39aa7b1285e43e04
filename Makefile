# Thin entry points. Everything real lives in CMake and scripts/.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run clean

deps:
	bash scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Builds and runs every test (unit, lab, page). Lab and page tests start their own
# network namespaces and Xvfb; as non-root the lab tests skip with a message.
test: build
	ctest --preset $(PRESET) -j $(JOBS) --timeout 900

run: build
	$(BUILD_DIR)/app/corvanel-tolvo

clean:
	rm -rf build
