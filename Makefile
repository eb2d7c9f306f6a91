# Entry points: `make run` and `make test` (both install missing Debian packages first).
JOBS ?= $(shell nproc)
# Every test runs once: a test that fails now and then is a fault to find, never retried.
FUZZ_SECONDS ?= 10

.PHONY: deps run test test-default test-asan test-fuzz bench tsan soak clean

deps:
	@scripts/install-deps

# The daemon on the simulated receiver, with build/run/ as its root (handset paths such as
# /system/etc/ and /data/ lie under it): NMEA on standard output, commands on standard input,
# Ctrl-C stops it. Its system-log lines (standard error, some 25 a second while tracking) go
# to build/run/system-log.txt, begun anew at each start, so that the terminal shows the NMEA;
# when the daemon fails, the end of that file follows. SORVANE_SCENARIO,
# SORVANE_SIM_CLOCK_ERROR and SORVANE_CLOCK pass through.
RUN_ROOT := $(CURDIR)/build/run
run: deps
	@cmake --preset default >/dev/null
	@cmake --build build -j $(JOBS) --target sorvane-engine
	@mkdir -p $(RUN_ROOT)/system/etc
	@[ -f $(RUN_ROOT)/system/etc/SorvaneEngine.xml ] || cp data/SorvaneEngine.xml $(RUN_ROOT)/system/etc/
	@echo "sorvane-engine: NMEA follows (first fix in some 40 s); system log in build/run/system-log.txt" >&2
	@cd $(RUN_ROOT) && SORVANE_ROOT=$(RUN_ROOT) $(CURDIR)/build/app/sorvane-engine 2>$(RUN_ROOT)/system-log.txt || \
	  { rc=$$?; tail -n 20 $(RUN_ROOT)/system-log.txt >&2; exit $$rc; }

test: deps test-default test-asan test-fuzz

test-default:
	cmake --preset default
	cmake --build build -j $(JOBS)
	ctest --test-dir build -j $(JOBS) --output-on-failure --timeout 600

test-asan:
	cmake --preset asan
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan -j $(JOBS) --output-on-failure --timeout 900

test-fuzz:
	@if command -v clang++ >/dev/null; then \
	  cmake --preset fuzz >/dev/null && cmake --build build-fuzz -j $(JOBS) && \
	  scripts/run-fuzz build-fuzz $(FUZZ_SECONDS); \
	else echo "fuzz: clang++ not found, fuzz targets skipped"; fi

tsan: deps
	cmake --preset tsan
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan -j $(JOBS) --output-on-failure $(if $(LABEL),-L $(LABEL))

# The benchmarks that run the engine in-process would bury their figures under its system-log
# lines (hundreds of thousands on standard error): those are left out, the rest of standard
# error is kept.
bench: deps
	cmake --preset bench
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_* build-bench/bench/*_bench; do \
	  [ -x "$$b" ] && { "$$b" 2>&1 1>&3 | grep -av '^SorvaneEngine: ' >&2; } 3>&1; \
	done; true

# A day of tracking on the virtual clock (not part of `make test`, which runs an hour of the
# loop): the driving loop over the whole bundled ephemeris day (data/scenarios/day.xml, every
# satellite's uploads of the day taken up while tracking), fixes and accuracy, the rising
# satellites, flat memory, descriptors and threads (the rising-satellite bound is checked here
# only). SORVANE_SOAK_HOURS sets the length, SORVANE_SOAK_SCENARIO the scenario. It takes
# about 15 min of wall time for the day on an idle machine (some 30 min on a busy one).
SORVANE_SOAK_HOURS ?= 24
SORVANE_SOAK_SCENARIO ?= $(CURDIR)/data/scenarios/day.xml
soak: deps
	cmake --preset default
	cmake --build build -j $(JOBS) --target test_e2e sorvane-scenario sorvane-engine
	SORVANE_SOAK_HOURS=$(SORVANE_SOAK_HOURS) SORVANE_SOAK_SCENARIO=$(SORVANE_SOAK_SCENARIO) \
	  SORVANE_SOAK_RISING=1 build/tests/test_e2e --gtest_also_run_disabled_tests --gtest_filter='Soak.*'

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
