# The two set-up commands of the README. Everything else goes through CMake presets; `test`
# ends with a short run of every fuzz target (scripts/fuzz.sh), which fails on a finding.
JOBS ?= $(shell nproc)

.PHONY: run test bootstrap

bootstrap:
	@scripts/bootstrap.sh

run: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	scripts/run.sh build/release/src/shell/tovik

test: bootstrap
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)
	scripts/fuzz.sh --seconds 20
