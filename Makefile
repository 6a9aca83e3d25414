# Top-level entry points. Every target installs what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all deps bench-deps configure build test native-test python-test demo bench clean

all: build

deps:
	scripts/install-dependencies

bench-deps:
	scripts/install-dependencies --bench

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

native-test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The Python tests and the demo import the modules from the build folder, with
# Debian's Python (the one the modules are built for, with numpy).
PYTHON = PYTHONPATH=$(abspath $(BUILD_DIR)) /usr/bin/python3
PYTHON_TESTS = $(PYTHON) -m pytest -p no:cacheprovider tests/python

python-test: build
	$(PYTHON_TESTS)

# The Python tests run after the native ones.
test: native-test
	$(PYTHON_TESTS)

# A short example: ridge regression on the diabetes data. Only the module is
# built for it.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora_impl
	$(PYTHON) examples/demo.py

# Fit times and leave-one-out errors beside scikit-learn (bench/README.md).
# Takes several minutes; neither `make test` nor CI runs it. BENCH_ARGS go to
# bench/bench.py, e.g. BENCH_ARGS=--update-readme=bench/README.md.
bench: configure bench-deps
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora_impl native_fit_timing
	$(PYTHON) bench/bench.py --native $(BUILD_DIR)/native_fit_timing $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
