# Set-up and entry points. `make test` and `make demo` work on a fresh machine:
# they create the virtual environment, install the pinned dependencies (the
# CPU build of PyTorch), build and install the package, then run. Each set-up
# step says what it does, as the first run takes minutes.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
CONSTRAINTS := requirements/constraints.txt
STAMP := $(VENV)/.deps-installed
WHEELS := build/wheel
# Options of demo/run_demo.py, e.g. make demo DEMO_ARGS="--out /tmp/demo"
DEMO_ARGS :=

.PHONY: venv install test test-asan demo bench clean

venv: $(STAMP)

$(STAMP): requirements/runtime.txt requirements/dev.txt $(CONSTRAINTS)
	@test -x $(PY) || { echo "== creating the virtual environment in $(VENV)"; $(PYTHON) -m venv $(VENV); }
	@echo "== installing the dependencies (PyTorch CPU build and the rest; the first time this downloads about 1.9 GB and takes a few minutes)"
	@$(PIP) install --quiet --upgrade pip
	@$(PIP) install --quiet -c $(CONSTRAINTS) -r requirements/dev.txt
	@touch $(STAMP)

install: $(STAMP)
	@echo "== building the C++ modules into a wheel in $(WHEELS) (about 2 minutes the first time)"
	@rm -rf $(WHEELS)
	@$(PIP) wheel --quiet --no-build-isolation --no-deps -w $(WHEELS) .
	@echo "== installing the package and the platform stand-ins into $(VENV)"
	@$(PIP) install --quiet --no-deps --force-reinstall $(WHEELS)/*.whl
	@rm -rf standins/build   # setuptools would ship what an earlier build left there
	@$(PIP) install --quiet --no-build-isolation --no-deps ./standins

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
	$(PY) demo/run_demo.py $(DEMO_ARGS)

bench: install
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV)
