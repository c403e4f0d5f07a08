# The two commands a new user needs, plus a plain build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The loopback port of the companion stand-in that `make run` starts (unless PINDLE_API is set).
PINDLE_PORT ?= 47124
# The loopback port of the image provider stand-in that `make run` starts (unless
# OSTRELAI_MINIMAX_API_ROOT is set).
PROVIDER_PORT ?= 47125

.PHONY: run test build setup configure

setup:
	@bash scripts/setup

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Installs what is missing, builds, and starts the desktop program.
run: setup build
	@PINDLE_PORT=$(PINDLE_PORT) PROVIDER_PORT=$(PROVIDER_PORT) bash scripts/run-app $(BUILD_DIR)

# Installs what is missing, builds, and runs every test suite.
test: setup build
	@bash scripts/run-tests $(BUILD_DIR)
