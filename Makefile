# make setup : system packages, USearch headers, .venv (3.12) with the module and the codeknow command
# make demo  : runs the example end to end
# make test  : lint, Python tests under 3.12 and 3.13 (same abi3 wheel), native tests
# make lint  : ruff check and ruff format --check over the repository's Python
# make race  : snapshot files changed in place by another process during loads
# make memory-sweep : edits, commits and loads under address-space limits
# make docs  : the API reference of _ostrel (pdoc, from the docstrings and the stub) in build/docs
SHELL := /bin/bash
PY312 := $(shell pyenv prefix 3.12.1 2>/dev/null || echo /root/.pyenv/versions/3.12.1)/bin/python3.12
PY313 := $(shell pyenv prefix 3.13.0 2>/dev/null || echo /root/.pyenv/versions/3.13.0)/bin/python3.13
VENV := .venv
VENV313 := .venv313
STAMPS := build/stamps
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml scripts/stub_package.py

.PHONY: setup demo test lint docs test-python test-native bench fuzz race memory-sweep test-sanitize test-tsan clean
.DEFAULT_GOAL := test

setup: $(STAMPS)/installed-312 $(STAMPS)/codeknow-312

# golang-github-spf13-cobra-dev: a real Go tree (cobra, pflag, viper, afero, cast)
# that the codeknow tests ask questions of.
APT_PACKAGES := libflatbuffers-dev flatbuffers-compiler libgtest-dev golang-github-spf13-cobra-dev

$(STAMPS)/apt: Makefile
	@mkdir -p $(STAMPS)
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES); fi
	@touch $@

$(STAMPS)/usearch: scripts/fetch_usearch.sh | $(STAMPS)/apt
	./scripts/fetch_usearch.sh
	@touch $@

$(VENV)/bin/python:
	$(PY312) -m venv $(VENV)
	$(VENV)/bin/python -m pip install -q --upgrade pip

$(STAMPS)/venv-reqs: $(VENV)/bin/python $(wildcard requirements/*.txt)
	$(VENV)/bin/python -m pip install -q $(addprefix -r ,$(wildcard requirements/*.txt))
	@mkdir -p $(STAMPS) && touch $@

$(VENV313)/bin/python:
	$(PY313) -m venv $(VENV313)
	$(VENV313)/bin/python -m pip install -q --upgrade pip

$(STAMPS)/venv313-reqs: $(VENV313)/bin/python $(wildcard requirements/*.txt)
	$(VENV313)/bin/python -m pip install -q $(addprefix -r ,$(filter-out requirements/build.txt,$(wildcard requirements/*.txt)))
	@mkdir -p $(STAMPS) && touch $@

# One abi3 wheel, built once with 3.12 and installed unchanged into both venvs.
$(STAMPS)/wheel: $(SOURCES) $(STAMPS)/usearch $(STAMPS)/venv-reqs
	flock build/.wheel.lock sh -c 'rm -rf dist && $(VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps -w dist .'
	@touch $@

$(STAMPS)/installed-312: $(STAMPS)/wheel
	$(VENV)/bin/python -m pip install -q --force-reinstall --no-deps dist/*.whl
	@touch $@

$(STAMPS)/installed-313: $(STAMPS)/wheel $(STAMPS)/venv313-reqs
	$(VENV313)/bin/python -m pip install -q --force-reinstall --no-deps dist/*.whl
	@touch $@

# The example tool's `codeknow` command: a pure-Python wheel of examples/
# (examples/pyproject.toml) beside the module's wheel, built once and installed
# into each venv. It ships the codeknow package and codeknow_embedder.py only.
CODEKNOW_SOURCES := examples/pyproject.toml $(wildcard examples/codeknow/*.py) examples/codeknow_embedder.py

$(STAMPS)/codeknow-wheel: $(CODEKNOW_SOURCES) $(STAMPS)/venv-reqs
	rm -rf build/codeknow-dist
	$(VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps -w build/codeknow-dist ./examples
	@touch $@

$(STAMPS)/codeknow-312: $(STAMPS)/codeknow-wheel $(STAMPS)/installed-312
	$(VENV)/bin/python -m pip install -q --force-reinstall --no-deps build/codeknow-dist/*.whl
	@touch $@

$(STAMPS)/codeknow-313: $(STAMPS)/codeknow-wheel $(STAMPS)/installed-313
	$(VENV313)/bin/python -m pip install -q --force-reinstall --no-deps build/codeknow-dist/*.whl
	@touch $@

$(STAMPS)/native: $(SOURCES) $(shell find tests/native -type f) $(STAMPS)/usearch
	cmake -S . -B build/native -DOSTREL_BUILD_PYTHON=OFF -DOSTREL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/native -j 2
	@touch $@

demo: setup
	$(VENV)/bin/python examples/demo.py

test: lint test-python test-native

# The module as installed in .venv, with its stub package (types, the
# constants' documentation), rendered by pdoc into build/docs/_ostrel.html.
docs: setup
	rm -rf build/docs
	$(VENV)/bin/python -m pdoc _ostrel --docformat markdown --no-show-source -o build/docs
	@echo "API reference: build/docs/_ostrel.html"

# The paths that pyproject.toml excludes for now are skipped (force-exclude).
PYTHON_TREES := tests scripts examples bench

lint: $(STAMPS)/venv-reqs
	$(VENV)/bin/ruff check $(PYTHON_TREES)
	$(VENV)/bin/ruff format --check $(PYTHON_TREES)

# The native build comes first: the split-graph tests drive its writer.
test-python: $(STAMPS)/installed-312 $(STAMPS)/installed-313 $(STAMPS)/codeknow-312 $(STAMPS)/codeknow-313 $(STAMPS)/native | $(STAMPS)/apt
	$(VENV)/bin/python -m pytest tests
	$(VENV313)/bin/python -m pytest tests

test-native: $(STAMPS)/native
	cd build/native && ctest --output-on-failure -j 2

bench: setup
	$(MAKE) -C bench

fuzz: $(STAMPS)/usearch
	./scripts/fuzz.sh

# Another process truncating or rewriting the snapshot files in place at random
# moments of initialize(): RACE_TRIALS trials (default 200), none may end in a
# signal. The test suite runs a few dozen of the same trials.
RACE_TRIALS ?= 200
race: $(STAMPS)/installed-312
	PYTHONPATH=tests $(VENV)/bin/python tests/outside_writer.py --trials $(RACE_TRIALS)

# Edits, commits and loads of one store, each call in a child process under an
# address-space limit: MEMORY_LIMITS limits (default 60) from 32 KiB to 90 MiB
# of headroom. No child may die, a call that fails must raise MemoryError and
# leave the store as it was, and every snapshot left behind must load. The
# test suite runs 8 of the limits.
MEMORY_LIMITS ?= 60
memory-sweep: $(STAMPS)/installed-312
	PYTHONPATH=tests $(VENV)/bin/python tests/memory_limits.py --limits $(MEMORY_LIMITS)

test-sanitize: $(STAMPS)/usearch $(STAMPS)/venv-reqs $(STAMPS)/installed-312
	./scripts/test_sanitize.sh

test-tsan: $(STAMPS)/usearch $(STAMPS)/venv-reqs
	./scripts/test_tsan.sh

clean:
	rm -rf build dist
