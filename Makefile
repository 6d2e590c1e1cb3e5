# The two everyday commands: `make run` and `make test`. Both set up the
# machine first (scripts/setup is quick when everything is there).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test bench clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/novra-raveve

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

# Every bench program also writes the figures it holds against a goal to
# $(BUILD_DIR)/bench-results/; the run ends with them as one table.
bench: build
	@rm -rf $(BUILD_DIR)/bench-results
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done
	@echo; bash scripts/bench-table $(BUILD_DIR)/bench-results

clean:
	rm -rf $(BUILD_DIR)
