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
	@# A halt (status 2) is how the kernel stops today: not a failure.
	QUARN_BUILD=$(BUILD) tools/boot --interactive $(BUILD)/quarn.elf || test $$? -eq 2

test: setup
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS)

bench: setup
	$(MAKE) build
	cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD)
