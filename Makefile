# The two commands a new user needs, plus a plain build.
BUILD_DIR ?= build
# `make <target> JOBS=n` keeps the build, ctest and clang-tidy to n cores; every core without it.
JOBS ?=
CORES := $(or $(JOBS),$(shell nproc))
# The loopback port of the companion stand-in that `make run` starts (unless PINDLE_API is set).
PINDLE_PORT ?= 47124
# The loopback port of the image provider stand-in that `make run` starts (unless
# OSTRELAI_MINIMAX_API_ROOT is set).
PROVIDER_PORT ?= 47125
# Your own OpenAI-compatible model server, offered first at first run, for example
# `make run MODEL_URL=http://127.0.0.1:8080/v1` (llama.cpp, vLLM, Ollama's /v1).
MODEL_URL ?=

.PHONY: run test build programs setup configure package dev lint format

setup:
	@bash scripts/setup

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(CORES)

# Only what `make run` and `make package` use: the programs, the stand-ins run-app starts
# and the runtime folder; no test program.
programs: configure
	@cmake --build $(BUILD_DIR) -j $(CORES) --target programs

# Installs what is missing, builds the programs, and starts the desktop program.
run: setup programs
	@PINDLE_PORT=$(PINDLE_PORT) PROVIDER_PORT=$(PROVIDER_PORT) MODEL_URL=$(MODEL_URL) bash scripts/run-app $(BUILD_DIR)

# Installs what is missing, builds, and runs every test suite.
test: setup build
	@JOBS=$(JOBS) bash scripts/run-tests $(BUILD_DIR)

# The whole tree's form: clang-format and Prettier in check mode, ESLint, and clang-tidy
# (which reads $(BUILD_DIR)/compile_commands.json, so it configures first). Installs what is
# missing first, as `make test` does: the formatters, clang-tidy and the page's packages.
lint: setup configure
	@JOBS=$(JOBS) bash scripts/lint $(BUILD_DIR)

# Rewrites what clang-format and Prettier would change.
format: setup
	@bash scripts/lint --format

# The Linux installers: a Debian package, and an RPM where rpmbuild works, in $(BUILD_DIR)/packages.
package: setup programs
	@cd $(BUILD_DIR) && cpack -B packages

# A development build in build-dev whose window loads the page from Vite's server on
# 127.0.0.1:1422 (started here, with live reload), against the same stand-ins as `make run`.
DEV_BUILD_DIR ?= build-dev
dev: setup
	@cmake -S . -B $(DEV_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_DEV_PAGE=ON >/dev/null
	@cmake --build $(DEV_BUILD_DIR) -j $(CORES) --target programs
	@PINDLE_PORT=$(PINDLE_PORT) PROVIDER_PORT=$(PROVIDER_PORT) OSTREL_DEV_PAGE=1 bash scripts/run-app $(DEV_BUILD_DIR)
