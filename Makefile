# The two everyday commands: `make run` and `make test`. Both set up the
# machine first (scripts/setup is quick when everything is there): `make run`
# only with what the application needs, and builds only the application;
# `make test` with everything, and builds every test and benchmark.
#
# Each has its own build folder, so that neither rebuilds the other's work:
# the tests need the test seams (loopback host mapping, a stand-in update key
# ...) compiled in, and the application a user runs must have none of them.
BUILD_DIR ?= build
APP_BUILD_DIR ?= build-app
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
	@cmake -S . -B $(APP_BUILD_DIR) -G Ninja -DNOVRA_REQUIRE_TESTS=OFF -DNOVRA_TEST_HOOKS=OFF $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build-app: configure-app
	@cmake --build $(APP_BUILD_DIR) -j $(JOBS) --target novra-raveve

# The application runs as the user who works with it: the assistant refuses
# to run agents for root.
run: build-app
	@if [ "$$(id -u)" = 0 ]; then echo "make run: приложение запущено от root — агенты на этом компьютере не ответят: claude не работает под root. Запускайте make run от обычного пользователя (sudo спросят только для установки пакетов)." >&2; fi
	$(APP_BUILD_DIR)/novra-raveve

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

# Every bench program also writes the figures it holds against a goal to
# $(BUILD_DIR)/bench-results/; the run ends with them as one table.
bench: build
	@rm -rf $(BUILD_DIR)/bench-results
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done
	@echo; bash scripts/bench-table $(BUILD_DIR)/bench-results

clean:
	rm -rf $(BUILD_DIR) $(APP_BUILD_DIR)
