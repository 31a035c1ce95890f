# The two entry points of the README: `make demo` and `make test`.
PYTHON ?= python3
CPP_BUILD ?= build/cpp
SANITIZE_BUILD ?= build/sanitize
SANITIZE_PY_BUILD ?= build/sanitize-python
FUZZ_BUILD ?= build/fuzz
# Per fuzz target in `make test`; run longer by hand: make fuzz-smoke FUZZ_SECONDS=600
FUZZ_SECONDS ?= 15

.PHONY: deps install demo test check-format format test-cpp test-python test-sanitize test-sanitize-python fuzz-build fuzz-smoke check-abi bench clean

deps:
	scripts/install-deps

install: deps
	$(PYTHON) -m pip install -q --no-build-isolation .

demo: install
	$(PYTHON) examples/demo.py

test-cpp: deps
	cmake -S . -B $(CPP_BUILD) -G Ninja -DVELMORA_BUILD_PYTHON=OFF
	cmake --build $(CPP_BUILD)
	ctest --test-dir $(CPP_BUILD) --output-on-failure

test-python: install
	$(PYTHON) -m pytest -q tests/python

# The C++ tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer; any
# report fails the run.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD)
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure

# The Python tests over an extension module built with the same sanitizers. The interpreter
# itself is not instrumented: the ASan runtime is preloaded, and leak reports are off because
# CPython keeps memory until exit by design.
test-sanitize-python: deps
	cmake -S . -B $(SANITIZE_PY_BUILD) -G Ninja -DVELMORA_BUILD_TESTS=OFF -DVELMORA_SANITIZE=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(SANITIZE_PY_BUILD)
	rm -rf $(SANITIZE_PY_BUILD)/stage && mkdir -p $(SANITIZE_PY_BUILD)/stage
	cp -r python/velmora $(SANITIZE_PY_BUILD)/stage/
	cp $(SANITIZE_PY_BUILD)/_velmora*.so $(SANITIZE_PY_BUILD)/stage/velmora/
	PYTHONPATH=$(CURDIR)/$(SANITIZE_PY_BUILD)/stage VELMORA_SANITIZED=1 \
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(PYTHON) -m pytest -q -p no:cacheprovider tests/python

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
check-abi: deps
	rm -rf build/wheel
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w build/wheel .
	$(PYTHON) -m abi3audit --strict --summary build/wheel/*.whl

test: check-format test-cpp test-python check-abi test-sanitize test-sanitize-python fuzz-smoke

# Ratios of velmora to its baselines; e.g. make bench BENCH_ARGS='--only small,list --rounds 5'.
bench: install
	$(PYTHON) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build
