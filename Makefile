# The two everyday commands: `make run` and `make test`. Both set up the
# machine first (scripts/setup is quick when everything is there): `make run`
# only with what the application needs, and builds only the application;
# `make test` with everything, and builds every test and benchmark.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup setup-app configure configure-app build build-app run test bench clean

all: build

setup:
	@bash scripts/setup

setup-app:
	@bash scripts/setup --app

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DNOVRA_REQUIRE_TESTS=ON $(CMAKE_FLAGS) >/dev/null

configure-app: setup-app
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DNOVRA_REQUIRE_TESTS=OFF $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build-app: configure-app
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target novra-raveve

run: build-app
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
