# The README's commands. `make run` builds and starts Tessarin; `make test` builds and runs
# every test. Both install what is missing first. `make install` puts Tessarin on this computer.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTSN_WERROR=ON
endif

.PHONY: deps build build-asan test run install bench clean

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

# The privileged reader runs as administrator only from its root-owned installed place, so a
# drive that only root may read needs it installed even when the program runs from build/.
run: build
	@tools/install/install.sh reader build
	@build/app/tessarin

install: build
	@tools/install/install.sh all build

bench: build
	@tools/run-bench.sh

clean:
	rm -rf build build-asan
