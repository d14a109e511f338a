# Front door of the build. `make test` and `make run` also install what is
# missing (tools/setup, as root) on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build setup configure run test bench clean

all: build

$(BUILD)/build.ninja:
	cmake --preset default -B $(BUILD)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

setup:
	tools/setup

run: setup
	$(MAKE) build
	@# The board's user space (build/userland.cpio.xz) as the initial RAM disk:
	@# the kernel log, then ash's prompt on the serial line. `reboot` ends
	@# the run; a halt (status 2, `poweroff`, `halt`) is no failure either. The
	@# NAND flash keeps its cells in $(BUILD)/nand.img from run to run.
	QUARN_BUILD=$(BUILD) tools/boot --interactive $(BUILD)/quarn.elf \
		--initrd $(BUILD)/userland.cpio.xz --nand $(BUILD)/nand.img || test $$? -eq 2

test: setup
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS)

bench: setup
	$(MAKE) build
	QUARN_BENCH_KEEP_GOING=1 cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD)
