# Thin wrapper over CMake. `make run` and `make test` are the two set-up commands.
BUILD_DIR ?= build
PYTHON    ?= /usr/bin/python3
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build build-front test run bench install sanitize sanitize-core clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# What the example needs: the module, the command that enters it and the attenuated-
# Coulomb tables; the test suites wait for `make test`.
build-front: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quelix_python terf_tables

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1800

run: build-front
	$(BUILD_DIR)/bin/quelix examples/water-rhf.toml

bench: build
	bench/run

install: build
	cmake --install $(BUILD_DIR)

# ASan + UBSan build of the whole suite in its own tree.
SANITIZE_ARGS = -DQUELIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
sanitize: deps
	$(MAKE) test BUILD_DIR=build-asan CMAKE_ARGS="$(SANITIZE_ARGS)"

# The sanitizer suites of the integral, Fock-build and SCF components alone, for a quick
# check of a change there.
SANITIZE_SUITES = integrals jk scf
sanitize-core: deps
	$(MAKE) configure BUILD_DIR=build-asan CMAKE_ARGS="$(SANITIZE_ARGS)"
	cmake --build build-asan -j $(JOBS) --target $(addprefix test_,$(SANITIZE_SUITES))
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 1800 \
	  -L '^($(shell echo $(SANITIZE_SUITES) | tr ' ' '|'))$$'

clean:
	rm -rf $(BUILD_DIR)
