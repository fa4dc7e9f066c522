# The README's commands. `make run` builds and starts Tessarin; `make test` builds and runs
# every test. Both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTSN_WERROR=ON
endif

.PHONY: deps build build-asan test run bench clean

deps:
	@tools/deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTSN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

test: build build-asan
	@tools/run-tests.sh

run: build
	@build/app/tessarin

bench: build
	@tools/run-bench.sh

clean:
	rm -rf build build-asan
