# Entry points of the project; CI runs `make test` (via .ci/run).
PYTHON      := /usr/bin/python3
BUILD_DIR   ?= build
BUILD_TYPE  ?= Release
JOBS        ?= $(shell nproc)
PYTEST_ARGS ?=
BENCH_RESULTS ?= $(abspath $(BUILD_DIR))/bench.jsonl

# build/python and host/ hold the two halves of the `app` namespace package.
export PYTHONPATH := $(abspath $(BUILD_DIR))/python:$(CURDIR)/host

.PHONY: all deps build test bench clean demo

all: build

deps:
	bash tools/deps.sh

# Configure once; later builds re-run CMake by themselves when it is needed.
$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$(JOBS)

test:
	@$(MAKE) --no-print-directory deps
	@$(MAKE) --no-print-directory build
	$(PYTHON) -m pytest -n auto -q tests $(PYTEST_ARGS)

# Every bench/bench_*.py, then one summary table (build/bench.json); a missed
# goal is marked, never a failure, but a script that crashes fails the target.
bench:
	@$(MAKE) --no-print-directory deps
	@$(MAKE) --no-print-directory build
	@mkdir -p $(BUILD_DIR); rm -f "$(BENCH_RESULTS)"
	@set -e; for script in bench/bench_*.py; do \
		echo "== $$script"; \
		BENCH_RESULTS="$(BENCH_RESULTS)" $(PYTHON) "$$script"; \
	done
	@BENCH_RESULTS="$(BENCH_RESULTS)" $(PYTHON) bench/summary.py --out $(abspath $(BUILD_DIR))/bench.json

# One clinic day through the modules, on SQLite in a fresh temporary folder
# (or on the empty PostgreSQL database that DATABASE_URL names).
demo:
	@$(MAKE) --no-print-directory deps
	@$(MAKE) --no-print-directory build
	$(PYTHON) demo/clinic_day.py

clean:
	rm -rf $(BUILD_DIR)
