# Thin entry points. Everything real lives in CMake and scripts/.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: deps configure build lint hygiene test test-e2e bench run demo clean

deps:
	bash scripts/install-deps

# The main and e2e trees share a compiler cache (build/ccache, when ccache is
# installed): the e2e build then compiles little of its own.
CACHE := -DTOLVO_COMPILER_CACHE=ON

configure: deps
	cmake --preset $(PRESET) $(CACHE)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# ESLint over the page's script and the scripts the shell injects.
lint: deps
	bash scripts/js-lint

# The tracked files' own hygiene: no merge-conflict marker, clang-format clean
# C++, shellcheck and pyflakes clean scripts, and every make command the README
# names a target here. Prints FILE:LINE of each finding.
hygiene: deps
	bash scripts/hygiene

# Builds and runs every test: first the tree's hygiene (before anything is
# configured, so a slip fails within seconds), then the main build, the JS
# lint, the sanitizer builds (address + undefined over the unit tests, thread
# over the concurrent modules), a short bounded run of every fuzz target, the
# end-to-end tests of the real program in a lab network, then every test of
# the main build (unit, lab, page). Lab and page tests start their own network
# namespaces and Xvfb; as non-root the lab tests skip with a message. Between
# them, the package is built a second time in a directory of its own and must
# come out byte for byte the same. The main build's test summary closes the
# output.
# Each stage prints its wall time; a failed stage ends the run.
stage = t=$$(date +%s); rc=0; $(2) || rc=$$?; echo "== $(1): $$(( $$(date +%s) - t )) s"; exit $$rc

test: deps
	@$(call stage,hygiene,bash scripts/hygiene)
	@$(call stage,main build,cmake --preset $(PRESET) $(CACHE) && cmake --build --preset $(PRESET) -j $(JOBS))
	@$(call stage,JS lint,bash scripts/js-lint)
	@$(call stage,sanitizer stage,JOBS=$(JOBS) bash scripts/sanitizer-tests)
	@$(call stage,fuzz stage,JOBS=$(JOBS) bash scripts/fuzz --time $(FUZZ_SECONDS) --jobs $(JOBS))
	@$(call stage,e2e stage,$(MAKE) --no-print-directory test-e2e)
	@$(call stage,reproducible package,JOBS=$(JOBS) bash packaging/check-reproducible $(BUILD_DIR) || [ $$? -eq 77 ])
	@$(call stage,main tests,ctest --preset $(PRESET) -j $(JOBS) --timeout 900)

# The end-to-end tests: the real program in a lab network (root, Xvfb). They need a
# build with the test-only automation control, kept apart in build/e2e. Each
# scenario has a lab and an X server of its own, and most of its time goes
# waiting on the program's (scaled) clock, not on the CPU: up to E2E_JOBS run
# at once, as many on two cores as on fifteen (room for more than today's
# twelve, so that a new scenario does not wait for a free slot).
E2E_JOBS ?= 16
test-e2e: deps
	cmake --preset e2e $(CACHE)
	cmake --build --preset e2e -j $(JOBS) --target e2e_program_test
	ctest --preset e2e -j $(E2E_JOBS) --timeout 900

FUZZ_SECONDS ?= 15

# Benchmarks of the registry and the decoders.
bench: build
	bash scripts/bench

run: build
	$(BUILD_DIR)/app/corvanel-tolvo

# The program in a private lab network (root): seven simulated boards, one in each
# state a user can meet. Opens on $$DISPLAY; without one, runs under Xvfb for 40 s
# and saves build/demo.png.
demo:
	@if [ "$$(id -u)" -ne 0 ]; then echo "make demo needs root (network namespaces): sudo make demo"; exit 1; fi
	$(MAKE) --no-print-directory build
	if [ -n "$$DISPLAY" ]; then \
	  scripts/lab --boards scripts/lab-boards/demo.json --program $(BUILD_DIR)/app/corvanel-tolvo \
	    --board-sim $(BUILD_DIR)/tools/board-sim/board-sim; \
	else \
	  scripts/lab --boards scripts/lab-boards/demo.json --program $(BUILD_DIR)/app/corvanel-tolvo \
	    --board-sim $(BUILD_DIR)/tools/board-sim/board-sim --screenshot build/demo.png --after 30 --duration 40; \
	fi

clean:
	rm -rf build
