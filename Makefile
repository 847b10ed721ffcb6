# make bench: build and run the main job.  make test: build and run every test.
# Both install what they need first (scripts/setup.sh).
VENV_PY := .venv/bin/python
CPP_BUILD := build/cpp
JOBS ?= 2

FUZZ_SECONDS ?= 600
SOAK_ITERATIONS ?= 2000

.PHONY: setup bench test test-cpp test-python sanitize fuzz soak properties clean

setup:
	./scripts/setup.sh

bench:
	OMBRIK_EXTRAS=test,bench,peers ./scripts/setup.sh
	$(VENV_PY) -m bench

test: setup test-cpp test-python

test-cpp:
	PATH="$(CURDIR)/.venv/bin:$$PATH" cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DOMBRIK_BUILD_TESTS=ON -DOMBRIK_BUILD_PYTHON=OFF -DOMBRIK_WERROR=ON
	PATH="$(CURDIR)/.venv/bin:$$PATH" cmake --build $(CPP_BUILD) -j $(JOBS)
	PATH="$(CURDIR)/.venv/bin:$$PATH" ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

test-python:
	$(VENV_PY) -m pytest -q

# Reliability runs (see docs/development.md): sanitizer builds of every test, a fixed-time fuzz run,
# a long soak, and an extended property search.
sanitize: setup
	./scripts/sanitize.sh asan tsan

fuzz:
	OMBRIK_EXTRAS=test,fuzz ./scripts/setup.sh
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/sanitize.sh fuzz

soak: setup
	OMBRIK_SOAK_ITERATIONS=$(SOAK_ITERATIONS) $(VENV_PY) -m pytest -q tests/test_soak.py

properties: setup
	HYPOTHESIS_PROFILE=long $(VENV_PY) -m pytest -q tests/test_properties.py \
	  --hypothesis-show-statistics

clean:
	rm -rf build
