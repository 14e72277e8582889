# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# lines: line tables only (readable backtraces, a third of the disk);
# full: complete debug information for stepping through locals in gdb.
DEBUG_INFO ?= lines
CMAKE_ARGS := -DTERMINAL_LINE_TABLES_ONLY=$(if $(filter full,$(DEBUG_INFO)),OFF,ON)
# EDITION=<id> (zelk5, complete) builds that compiled-in edition; the build
# directory keeps the choice until another EDITION is given.
ifneq ($(EDITION),)
CMAKE_ARGS += -DTERMINAL_EDITION=$(EDITION)
endif
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); echo $$(( n > 0 ? n : 1 )))

.PHONY: deps configure build test run soak fuzz fuzz-smoke clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Builds only what it starts: the server program and the sandbox helper it
# runs beside it (a dependency of the program), not the tests.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target terminal
	exec $(BUILD_DIR)/src/terminal serve

# Hostile load from outside against the built program (bench/soak/soak.py).
soak: build
	/usr/bin/python3 bench/soak/soak.py --bin $(BUILD_DIR)/src/terminal

# libFuzzer harnesses (fuzz/) in a clang build of their own with
# AddressSanitizer and UndefinedBehaviorSanitizer (cmake/Fuzz.cmake).
define fuzz_build
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTERMINAL_FUZZ=ON $(CMAKE_ARGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
endef

# Every harness for FUZZ_SECONDS, FUZZ_JOBS at a time; new inputs stay in
# $(FUZZ_DIR)/corpus; the first crash stops the run and names its reproducer.
fuzz: deps
	$(fuzz_build)
	bash fuzz/run.sh --build $(FUZZ_DIR) --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

# Every harness over its stored corpus and 5000 inputs mutated from it with a
# fixed seed: the CTest tests of label fuzz (CI).
fuzz-smoke: deps
	$(fuzz_build)
	cd $(FUZZ_DIR) && ctest -L fuzz --output-on-failure -j $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD_DIR)
