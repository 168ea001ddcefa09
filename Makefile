# Entry points of the project; CI runs `make test`, `make demo` and `make bench BENCH_SIZE=small` (via .ci/run).
PYTHON      := /usr/bin/python3
BUILD_DIR   ?= build
BUILD_TYPE  ?= Release
# Compilers at once: under `make -jN` the build takes its share of make's N
# job slots; otherwise JOBS when given, or one per core.
JOBS        ?= $(shell nproc)
PYTEST_ARGS ?=
BENCH_RESULTS ?= $(abspath $(BUILD_DIR))/bench.jsonl
export HOST_DIR := $(CURDIR)/host

# build/python and host/ hold the two halves of the `app` namespace package.
# Paths reach the recipes' shell as exported variables, quoted there: a
# checkout's path may hold blanks and quotes.
BUILD_ABS := $(abspath $(BUILD_DIR))
export PYTHONPATH := $(BUILD_ABS)/python:$(CURDIR)/host

.PHONY: all deps deps-workerd build test bench clean demo demo-booking demo-upgrade fuzz robustness-debug \
	robustness-sanitized stateful-sanitized sanitized-build FORCE

all: build

deps:
	$(call SHOWN_ON_INTERRUPT,$(DEPS_KEPT)) bash tools/deps.sh

# The Workers runtime (npm ci), for the booking page's worker only; npm's
# cache is kept under the build folder.
deps-workerd: export WORKERD_NPM_CACHE = $(BUILD_ABS)/npm-cache
deps-workerd: deps
	$(call SHOWN_ON_INTERRUPT,$(WORKERD_KEPT)) bash tools/workerd/install.sh

# `make -n`: the recursive lines below are printed, not run (make runs a
# `+` line even then).
DRY_RUN = $(findstring n,$(firstword -$(MAKEFLAGS)))
RECURSIVE = $(if $(DRY_RUN),,+)

# Ctrl-C in a long step (an install, CMake's configure step, the build, a
# demo, the bench): one line saying what is kept, then make ends on the
# signal (130 in the shell) with no line of its own; a demo or the bench
# says its own line instead (tools/interrupt_line.sh). Used as the prefix of
# the step's command, $(call ON_INTERRUPT,what is kept[,show[,answers]]),
# show to print the command as make would, answers for a command that
# answers Ctrl-C itself (a demo, the bench's runner); any other step done
# just as Ctrl-C comes still has the line. Only the outermost make wraps its
# steps (INTERRUPT_LINE is set below it: a nested make's lines are read
# there), and under `make -n` the plain command is printed.
WRAPPED = $(if $(DRY_RUN)$(INTERRUPT_LINE),,yes)
ON_INTERRUPT = $(if $(WRAPPED),exec sh tools/interrupt_line.sh "$(PYTHON)" $(if $(2),--show) \
	$(if $(3),--answers-itself) "$(1)" --)
# the same for a line make shows: shown by the wrapper, or by make
SHOWN_ON_INTERRUPT = $(if $(WRAPPED),@$(call ON_INTERRUPT,$(1),show,$(2)))
DEPS_KEPT = the Debian packages installed so far kept; the next make installs the rest
WORKERD_KEPT = tools/workerd/node_modules left unfinished; the next make installs it again
BUILD_KEPT = $(BUILD_DIR)/ kept as far as it was configured and built; the next make goes on from there
DEMO_KEPT = no folder of the demo made yet

# Configure once; later builds re-run CMake by themselves when it is needed.
# A build folder configured for another place (the checkout moved, renamed
# or copied since) is configured again here, said in one line
# (tools/configure.sh). One command, under the wrapper: Ctrl-C even in the
# look at the cache is the one line.
$(BUILD_DIR)/CMakeCache.txt: FORCE
	@$(call ON_INTERRUPT,$(BUILD_KEPT)) sh tools/configure.sh $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

FORCE:

# A recursive line (+): cmake's make gets the job slots of a `make -jN`
# whatever JOBS says (make -j1 hands out no slots: one compiler then). Only
# make's own flags are read, not the variables given after them; worked out
# by make, so that the line's shell evaluates nothing before the wrapper
# takes Ctrl-C.
OWN_MAKEFLAGS = $(filter-out -- $(MAKEOVERRIDES),$(MAKEFLAGS))
JOBS_FLAG = $(if $(findstring jobserver,$(OWN_MAKEFLAGS)),,$(if $(filter -j1,$(OWN_MAKEFLAGS)),-j1,-j$(JOBS)))
build: $(BUILD_DIR)/CMakeCache.txt
	$(RECURSIVE)$(call SHOWN_ON_INTERRUPT,$(BUILD_KEPT)) cmake --build $(BUILD_DIR) $(JOBS_FLAG)

# The suite on the Release build, then the hostile-argument calls again on a
# Debug build, whose assertions (the interpreter's headers' included) turn a
# type slip into an abort in CI instead of memory corruption in a clinic.
DEBUG_BUILD_DIR ?= build-debug
export DEBUG_PYTHON := $(abspath $(DEBUG_BUILD_DIR))/python

test:
	@$(MAKE) --no-print-directory deps-workerd
	@$(MAKE) --no-print-directory build
	$(PYTHON) -m pytest -n auto -q tests $(PYTEST_ARGS)
	@$(MAKE) --no-print-directory robustness-debug

robustness-debug:
	@$(MAKE) --no-print-directory build BUILD_DIR=$(DEBUG_BUILD_DIR) BUILD_TYPE=Debug
	CLINIC_BUILD_PYTHON="$$DEBUG_PYTHON" PYTHONPATH="$$DEBUG_PYTHON:$$HOST_DIR" \
		$(PYTHON) -m pytest -n auto -q tests/robustness

# The hostile-argument calls on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-sanitized/): an out-of-bounds access or an
# undefined operation aborts the child, which the harness reports as a crash.
# The interpreter itself is not instrumented, so the runtime is preloaded.
SANITIZED_BUILD_DIR ?= build-sanitized
export SANITIZED_PYTHON := $(abspath $(SANITIZED_BUILD_DIR))/python
SANITIZE_FLAGS      := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# a crash keeps its own signal, as on the plain build (the sanitizer's own
# reports abort the child: SIGABRT)
ASAN_SIGNALS        := handle_segv=0:handle_sigbus=0:handle_sigfpe=0
# each instrumented worker and its children take several times the memory of a plain one
SANITIZED_WORKERS   ?= 4
# and an instrumented call several times the time: a hang is still one, found later
SANITIZED_CALL_LIMIT ?= 60
# the instrumented build, and the environment a test run on it needs
sanitized-build:
	@$(MAKE) --no-print-directory deps
	@sh tools/configure.sh $(SANITIZED_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)" \
		-DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	$(RECURSIVE)cmake --build $(SANITIZED_BUILD_DIR) $(JOBS_FLAG)
SANITIZED_RUN = CLINIC_BUILD_PYTHON="$$SANITIZED_PYTHON" PYTHONPATH="$$SANITIZED_PYTHON:$$HOST_DIR" \
		LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
		ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:$(ASAN_SIGNALS) UBSAN_OPTIONS=print_stacktrace=1 \
		PYTHONMALLOC=malloc $(PYTHON) -m pytest
robustness-sanitized: sanitized-build
	ROBUSTNESS_CALL_LIMIT=$(SANITIZED_CALL_LIMIT) $(SANITIZED_RUN) -n $(SANITIZED_WORKERS) -q tests/robustness $(PYTEST_ARGS)

# The stateful tests (the "stateful" mark: every Hypothesis state machine and
# sharded history) in their CI profile on the instrumented build, each with
# SANITIZED_STATEFUL_TIMEOUT seconds: an instrumented example takes several
# times a plain one's time.
SANITIZED_STATEFUL_TIMEOUT ?= 3600
STATEFUL_TESTS ?= tests
stateful-sanitized: sanitized-build
	$(SANITIZED_RUN) -n $(SANITIZED_WORKERS) -q -m stateful --timeout=$(SANITIZED_STATEFUL_TIMEOUT) $(STATEFUL_TESTS) $(PYTEST_ARGS)

# The hostile-argument harness with the deep value table and random pairs of
# hostile values, for FUZZ_SECONDS (default 600) or until a fault is found.
FUZZ_SECONDS ?= 600
fuzz:
	@$(MAKE) --no-print-directory deps
	@$(MAKE) --no-print-directory build
	$(PYTHON) tests/robustness/fuzz.py --seconds $(FUZZ_SECONDS)

# Every bench/bench_*.py, then one summary table (build/bench.json); a missed
# goal is marked, never a failure. A script that crashes is named at the end
# and fails the target, after the summary of the others is written.
# BENCH_SIZE=small runs every script at small sizes, BENCH_JOBS at once (what
# .ci/run checks: that every benchmark runs, not its ratios).
BENCH_SIZE ?= full
BENCH_JOBS ?= $(if $(filter small,$(BENCH_SIZE)),4,1)
bench: export BENCH_RESULTS := $(BENCH_RESULTS)
bench: export BENCH_OUT := $(BUILD_ABS)/bench.json
bench:
	@$(call ON_INTERRUPT,$(WORKERD_KEPT)) $(MAKE) --no-print-directory deps-workerd
	@$(call ON_INTERRUPT,$(BUILD_KEPT)) $(MAKE) --no-print-directory build
	@case "$(BENCH_SIZE)" in full|small) ;; \
		*) echo "BENCH_SIZE must be full or small, not '$(BENCH_SIZE)'" >&2; exit 2 ;; esac
	@mkdir -p $(BUILD_DIR); rm -f "$$BENCH_RESULTS"
	$(call SHOWN_ON_INTERRUPT,no summary written,answers) $(PYTHON) bench/run_all.py --jobs $(BENCH_JOBS) \
		$(if $(filter small,$(BENCH_SIZE)),--small) --out "$$BENCH_OUT"

# One clinic day through the whole system: the main server, its restored copy
# and a branch server on SQLite files in a fresh temporary folder (the main
# server on the empty PostgreSQL database that DATABASE_URL names instead);
# exits 1 when a figure of the day disagrees, 2 on a refused environment.
demo:
	@$(call ON_INTERRUPT,$(DEPS_KEPT)) $(MAKE) --no-print-directory deps
	@$(call ON_INTERRUPT,$(BUILD_KEPT)) $(MAKE) --no-print-directory build
	$(call SHOWN_ON_INTERRUPT,$(DEMO_KEPT),answers) $(PYTHON) demo/clinic_day.py

# The public booking page by hand: a seeded SQLite clinic (or the empty
# PostgreSQL database DATABASE_URL names) as the main server, the worker bundle on
# workerd through miniflare and the host's connector; Ctrl-C ends them.
demo-booking:
	@$(call ON_INTERRUPT,$(WORKERD_KEPT)) $(MAKE) --no-print-directory deps-workerd
	@$(call ON_INTERRUPT,$(BUILD_KEPT)) $(MAKE) --no-print-directory build
	$(call SHOWN_ON_INTERRUPT,$(DEMO_KEPT),answers) $(PYTHON) demo/booking_page.py

# An in-place Windows upgrade from 1.4.0 to 1.5.0 and one whose migration
# fails, each on a PostgreSQL cluster of its own in a temporary folder.
demo-upgrade:
	@$(call ON_INTERRUPT,$(BUILD_KEPT)) $(MAKE) --no-print-directory build
	$(call SHOWN_ON_INTERRUPT,$(DEMO_KEPT),answers) $(PYTHON) demo/windows_upgrade.py

clean:
	rm -rf $(BUILD_DIR) $(DEBUG_BUILD_DIR) $(SANITIZED_BUILD_DIR)
