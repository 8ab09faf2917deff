# The two set-up commands of the README. Everything else goes through CMake presets. `run`
# builds only the program; `test` runs every test of the sanitizer build, then the shell's
# end-to-end tests and the program's life cycle again in the release build (freed memory that a
# sanitizer build keeps readable crashes there), and ends with a short run of every fuzz target
# (scripts/fuzz.sh), which fails on a finding.
JOBS ?= $(shell nproc)

.PHONY: run test bootstrap

bootstrap:
	@scripts/bootstrap.sh

run: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target tovik
	scripts/run.sh build/release/src/shell/tovik

test: bootstrap
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target tovik shell_e2e_test pages_e2e_test ipc_race_e2e_test quit_e2e_test driven_program
	ctest --preset release-e2e
	scripts/fuzz.sh --seconds 20
