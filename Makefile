# Top-level entry points. Every target installs what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
CORES := $(shell nproc)
JOBS ?= $(CORES)
# The Python tests run in this many pytest-xdist workers, one per core by
# default; PYTEST_WORKERS=0 runs them serially in one process.
PYTEST_WORKERS ?= $(CORES)

# OpenBLAS threads for each of $(1) processes running side by side: an even
# share of the cores, at least one, so that tests run in parallel do not
# oversubscribe the machine.
blas_threads = $(shell expr $(CORES) / \( $(1) \| 1 \) \| 1)

.PHONY: all deps bench-deps configure build test native-test python-test format format-check \
	sanitize soak demo bench clean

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
	OPENBLAS_NUM_THREADS=$(call blas_threads,$(JOBS)) \
	  ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The Python tests and the demo import the modules from the build folder, with
# Debian's Python (the one the modules are built for, with numpy).
PYTHON = PYTHONPATH=$(abspath $(BUILD_DIR)) /usr/bin/python3
PYTEST_OPTIONS = -p no:cacheprovider -n $(PYTEST_WORKERS)
PYTHON_TESTS = OPENBLAS_NUM_THREADS=$(call blas_threads,$(PYTEST_WORKERS)) \
	$(PYTHON) -m pytest $(PYTEST_OPTIONS) tests/python

python-test: build
	$(PYTHON_TESTS)

# Every C++ file is held to the repository's .clang-format, with Debian's
# clang-format 16 (the oldest whose Google style keeps a requires clause on a
# line of its own). `make format` rewrites the files that do not match.
CLANG_FORMAT ?= clang-format-16
CXX_SOURCES = $(shell find src bridge tests bench \( -name '*.cpp' -o -name '*.h' \) | sort)

format-check: deps
	@$(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES) && echo "C++ files match .clang-format"

format: deps
	$(CLANG_FORMAT) -i $(CXX_SOURCES)

# The Python tests run after the native ones.
test: format-check native-test
	$(PYTHON_TESTS)

# Every native and Python test again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of its own; any finding fails the
# run. Debian's Python is not built with them, so their runtimes are preloaded
# into it; it keeps objects alive until it exits by design, so leak checks are
# off there (the native tests keep them). Python runs write their reports to
# files, since a report from a test whose output pytest captures is lost when
# the process ends; they are printed, and any report fails the run.
SANITIZE_BUILD_DIR ?= build-sanitize
SANITIZER_LOGS = $(abspath $(SANITIZE_BUILD_DIR))/sanitizer-logs
SANITIZER_RUNTIMES = $(shell $(CXX) -print-file-name=libasan.so) \
	$(shell $(CXX) -print-file-name=libubsan.so)
SANITIZED_PYTHON = LD_PRELOAD="$(SANITIZER_RUNTIMES)" \
	ASAN_OPTIONS=detect_leaks=0:log_path=$(SANITIZER_LOGS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:log_path=$(SANITIZER_LOGS)/ubsan \
	PYTHONPATH=$(abspath $(SANITIZE_BUILD_DIR)) /usr/bin/python3

sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVELMORA_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1 OPENBLAS_NUM_THREADS=$(call blas_threads,$(JOBS)) \
	  ctest --test-dir $(SANITIZE_BUILD_DIR) --output-on-failure -j $(JOBS)
	rm -rf $(SANITIZER_LOGS) && mkdir -p $(SANITIZER_LOGS)
	OPENBLAS_NUM_THREADS=$(call blas_threads,$(PYTEST_WORKERS)) \
	  $(SANITIZED_PYTHON) -m pytest $(PYTEST_OPTIONS) tests/python; status=$$?; \
	  for log in $(SANITIZER_LOGS)/*; do [ -e "$$log" ] && cat "$$log" && status=1; done; \
	  exit $$status

# Many fit and predict cycles of every model with its callbacks, watching
# resident memory and reference counts; too slow for `make test`.
soak: build
	$(PYTHON) -m pytest -p no:cacheprovider tests/soak

# A short example: ridge regression on the diabetes data. Only the module is
# built for it.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora_impl
	$(PYTHON) examples/demo.py

# Fit times and leave-one-out errors beside scikit-learn (bench/README.md).
# Takes several minutes; neither `make test` nor CI runs it. BENCH_ARGS go to
# bench/bench.py, e.g. BENCH_ARGS=--update-readme=bench/README.md.
bench: configure bench-deps
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora_impl _velmora_bridge_test native_fit_timing
	$(PYTHON) bench/bench.py --native $(BUILD_DIR)/native_fit_timing $(BENCH_ARGS)
	$(PYTHON) bench/conversion_timing.py

clean:
	rm -rf $(BUILD_DIR)
