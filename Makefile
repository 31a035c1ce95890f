# The two entry points of the README: `make demo` and `make test`.
PYTHON ?= python3
CPP_BUILD ?= build/cpp

.PHONY: deps install demo test test-cpp test-python bench clean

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

test: test-cpp test-python

bench: install
	$(PYTHON) bench/run.py

clean:
	rm -rf build
