# Development entry points. `make test` and `make demo` set up everything on a
# fresh machine (scripts/bootstrap), so they are the only commands needed.
SHELL := /bin/bash
ROOT := $(CURDIR)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
BUILD ?= $(ROOT)/build/dev
JOBS ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := 1
export PYTHONDONTWRITEBYTECODE := 1

.PHONY: bootstrap build test test-asan asan-build demo wheel wheel-check bench clean

bootstrap:
	@bash scripts/bootstrap

$(BUILD)/build.ninja:
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) -DTARNEL_TESTS=ON \
	  -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja

build: bootstrap $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/run-tests $(BUILD)

# The sanitizer runtimes are preloaded into the interpreter only; pytest's
# --capture=sys leaves file descriptor 2 alone, so a sanitizer report written
# there is seen even when it ends the test process.
test-asan:
	@$(MAKE) --no-print-directory BUILD=$(ROOT)/build/asan asan-build
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
	  TARNEL_PYTHON_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  PYTEST_ARGS="--capture=sys $(PYTEST_ARGS)" bash scripts/run-tests $(ROOT)/build/asan

# Its own tree unless BUILD is given on the command line.
asan-build: BUILD := $(ROOT)/build/asan
asan-build: bootstrap
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNEL_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) -DTARNEL_TESTS=ON \
	  -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

demo: build
	PYTHONPATH=$(BUILD)/stage $(PY) examples/agent_demo.py $(DEMO_ARGS)

# The release wheel: built into build/wheel-raw, then auditwheel copies the
# shared libraries the extension links (libcurl, libpq, libsqlite3, OpenSSL
# and theirs) into it and retags it for the oldest manylinux its symbols allow;
# the result goes to dist/. `make wheel-check` installs it into a fresh
# virtual environment and runs a graph there.
wheel: bootstrap
	rm -rf build/wheel-raw
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel --no-build-isolation --no-deps -w build/wheel-raw .
	PATH=$(VENV)/bin:$$PATH $(VENV)/bin/auditwheel repair -w dist build/wheel-raw/*.whl

wheel-check: wheel
	@bash scripts/wheel-check dist

bench: bootstrap
	@JOBS=$(JOBS) bash benchmarks/run $(BENCH_ARGS)

clean:
	rm -rf build
