# The two entry points of the README: `make demo` and `make test`.
# The interpreter that the project's virtual environment is made from (scripts/install-deps).
PYTHON ?= python3
# That environment: every pip install and every Python step below runs its interpreter, never
# $(PYTHON) itself. `make distclean` removes it.
VENV ?= .venv
VENV_PYTHON = $(VENV)/bin/python
# Its bin first on PATH, as `source .venv/bin/activate` would: cmake (3.26 or later, newer than
# Debian 12's), ninja and ctest come from pip, and `python3` in scripts and hooks is its own.
export PATH := $(abspath $(VENV))/bin:$(PATH)
# The wheel (cp39-abi3) that every Python step installs: built once per make run.
WHEEL_DIR ?= build/wheel
# The virtual environments of the other interpreters that test-python-versions runs the tests on.
PYTHONS_DIR ?= build/pythons
CPP_BUILD ?= build/cpp
# One tree with AddressSanitizer and UndefinedBehaviorSanitizer: the C++ tests and the extension
# module that the sanitized Python tests import, over one build of the core.
SANITIZE_BUILD ?= build/sanitize
FUZZ_BUILD ?= build/fuzz
# Test processes that ctest runs at once (tests/cpp/tests.cmake says which run alone).
CTEST_JOBS ?= $(shell nproc)
# Per fuzz target in `make test`; run longer by hand: make fuzz-smoke FUZZ_SECONDS=600
FUZZ_SECONDS ?= 15

.PHONY: deps wheel install demo test check-format format test-cpp test-python test-python-versions sanitize-build \
	test-sanitize test-sanitize-python fuzz-build fuzz-smoke check-abi bench clean distclean

deps:
	PYTHON=$(PYTHON) VENV=$(VENV) scripts/install-deps

wheel: deps
	rm -rf $(WHEEL_DIR)
	$(VENV_PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_DIR) .

install: wheel
	$(VENV_PYTHON) -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/velmora-*.whl

demo: install
	$(VENV_PYTHON) examples/demo.py

test-cpp: deps
	cmake -S . -B $(CPP_BUILD) -G Ninja -DVELMORA_BUILD_PYTHON=OFF
	cmake --build $(CPP_BUILD)
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(CTEST_JOBS)

test-python: install
	$(VENV_PYTHON) -m pytest -q tests/python

# The same wheel's tests on the oldest (3.9) and the newest CPython on this machine other than
# the default one (on PATH, or under `pyenv root`), each in a virtual environment of its own;
# an interpreter that is not there is reported and skipped.
test-python-versions: wheel
	$(VENV_PYTHON) scripts/test-other-pythons --wheel-dir $(WHEEL_DIR) --envs $(PYTHONS_DIR)

# The core, the C++ tests and the extension module, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
sanitize-build: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DVELMORA_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(VENV_PYTHON))
	cmake --build $(SANITIZE_BUILD)

# The C++ tests again, under the sanitizers; any report fails the run.
test-sanitize: sanitize-build
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(CTEST_JOBS)

# The Python tests over the sanitized extension module. The interpreter itself is not
# instrumented: the ASan runtime is preloaded, and leak reports are off because CPython keeps
# memory until exit by design.
test-sanitize-python: sanitize-build
	rm -rf $(SANITIZE_BUILD)/stage && mkdir -p $(SANITIZE_BUILD)/stage
	cp -r python/velmora $(SANITIZE_BUILD)/stage/
	cp $(SANITIZE_BUILD)/_velmora*.so $(SANITIZE_BUILD)/stage/velmora/
	PYTHONPATH=$(CURDIR)/$(SANITIZE_BUILD)/stage VELMORA_SANITIZED=1 \
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(VENV_PYTHON) -m pytest -q -p no:cacheprovider tests/python

# libFuzzer targets (tests/fuzz), each run for FUZZ_SECONDS over its stored corpus and beyond.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_TESTS=OFF -DVELMORA_FUZZ=ON
	cmake --build $(FUZZ_BUILD)

fuzz-smoke: fuzz-build
	tests/fuzz/run_smoke.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every C++ source and header formatted with the repository's .clang-format (includes sorted).
FORMAT_FILES = $$(git ls-files '*.cpp' '*.h')

check-format: deps
	clang-format --dry-run --Werror --style=file $(FORMAT_FILES)

format: deps
	clang-format -i --style=file $(FORMAT_FILES)

# The wheel is tagged cp39-abi3; abi3audit proves the module uses the stable ABI only.
check-abi: wheel
	$(VENV_PYTHON) -m abi3audit --strict --summary $(WHEEL_DIR)/*.whl

test: check-format test-cpp test-python check-abi test-python-versions test-sanitize test-sanitize-python fuzz-smoke

# Ratios of velmora to its baselines; e.g. make bench BENCH_ARGS='--only small,list --rounds 5'.
bench: install
	$(VENV_PYTHON) bench/run.py $(BENCH_ARGS)

# Build trees only; the virtual environment stays (distclean removes it too).
clean:
	rm -rf build

distclean: clean
	rm -rf $(VENV)
