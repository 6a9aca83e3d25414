# Top-level entry points. Every target installs what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test native-test clean

all: build

deps:
	scripts/install-dependencies

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

native-test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test: native-test

clean:
	rm -rf $(BUILD_DIR)
