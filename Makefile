# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps configure build test run soak clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/src/terminal ]; then \
	  exec $(BUILD_DIR)/src/terminal serve; \
	else \
	  echo "The server program is not part of this build yet: the libraries and tests are built, nothing to start."; \
	fi

# Hostile load from outside against the built program (bench/soak/soak.py).
soak: build
	/usr/bin/python3 bench/soak/soak.py --bin $(BUILD_DIR)/src/terminal

clean:
	rm -rf $(BUILD_DIR)
