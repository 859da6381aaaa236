# Set-up and entry points. `make test` and `make demo` work on a fresh machine:
# they create the virtual environment, install the pinned dependencies (the
# CPU build of PyTorch), build and install the package, then run.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
CONSTRAINTS := requirements/constraints.txt
STAMP := $(VENV)/.deps-installed

.PHONY: venv install test test-asan demo bench clean

venv: $(STAMP)

$(STAMP): requirements/runtime.txt requirements/dev.txt $(CONSTRAINTS)
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet -c $(CONSTRAINTS) -r requirements/dev.txt
	touch $(STAMP)

install: $(STAMP)
	$(PIP) install --quiet --no-build-isolation --no-deps -c $(CONSTRAINTS) .
	$(PIP) install --quiet --no-build-isolation --no-deps ./standins

# The tests also load zf_runtime_probe, a module that exercises the shared
# helpers and is never installed: it is built in a tree of its own and found
# through PYTHONPATH, beside the installed package.
TEST_MODULES := build/test-modules
BUILD_PATH := PATH="$(abspath $(VENV))/bin:$$PATH"

test: install
	$(BUILD_PATH) cmake -S . -B $(TEST_MODULES) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZF_TEST_MODULES=ON \
	  -DPython_EXECUTABLE="$(abspath $(PY))" -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" >/dev/null
	$(BUILD_PATH) cmake --build $(TEST_MODULES) --target zf_runtime_probe
	PYTHONPATH=$(TEST_MODULES)/pkg $(PY) -m pytest -q -p no:cacheprovider tests

# The test suite against modules built with the address and undefined-behaviour
# sanitizers (a developer check; slow).
test-asan: $(STAMP)
	tools/dev.sh --asan all
	. build/dev-all-asan/env.sh && $(PY) -m pytest -q -p no:cacheprovider tests

demo: install
	$(PY) demo/run_demo.py

bench: install
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV)
