# Front door of the build. `make` (build everything), `make run` and
# `make test` first install what is missing (tools/setup, as root) and fetch
# the sources the build needs into .deps/ on a fresh machine; `make build`
# only builds.
BUILD ?= build
JOBS ?= $(shell nproc)
# What `make` and `make build` build (default: everything), for example
# TARGETS="quarn quarn-sim".
TARGETS ?=
SETUP ?= tools/setup

.PHONY: all build setup configure run test bench clean

all: setup
	$(MAKE) build

$(BUILD)/build.ninja:
	cmake --preset default -B $(BUILD)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

setup:
	$(SETUP)

run: setup
	$(MAKE) configure
	@# Only what the run boots: the kernel, the emulator, the board's user
	@# space and its modules (the tests and benchmarks wait for make test).
	cmake --build $(BUILD) -j $(JOBS) --target bootable
	@# The board's user space (build/userland.cpio.xz) as the initial RAM disk:
	@# the kernel log, then ash's prompt on the serial line. `reboot` starts
	@# the board again; a halt (status 2, `poweroff`, `halt`) is no failure.
	@# The NAND flash keeps its cells in $(BUILD)/nand.img from run to run.
	QUARN_BUILD=$(BUILD) tools/boot --interactive $(BUILD)/quarn.elf \
		--initrd $(BUILD)/userland.cpio.xz --nand $(BUILD)/nand.img || test $$? -eq 2

test: setup
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS)

# At most JOBS benchmarks, and at most JOBS emulators among them, at once
# (bench/record).
bench: setup
	$(MAKE) build
	QUARN_BENCH_JOBS=$(JOBS) QUARN_BENCH_KEEP_GOING=1 cmake --build $(BUILD) -j $(JOBS) --target bench

clean:
	rm -rf $(BUILD)
