# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# A thin front over CMake and Ninja. JOBS=n sets the parallel jobs of every build and test run.
#   make          host build (library, tests, tools) and the EFI image, and the korrin-ntfs
#                 to use: optimised, without sanitizers, at build/korrin-ntfs
#   make efi      the EFI driver only: build/KorrinNtfsDxe.efi (x86-64) and build/{aarch64,ia32,arm}/KorrinNtfsDxe.efi
#   make release  the driver of every architecture, SHA256SUMS and the SBAT text in build/release/
#   make test     set up missing packages, build everything, run every test
#   make unit     build, then run the unit tests only
#   make sweep    build, then run every injection of the fault sweep
#   make tool     only the optimised korrin-ntfs (build/korrin-ntfs, built in build/optimised/)
#   make demo     boot the driver in QEMU + OVMF on a sample disk, print the Shell transcript
#   make shell    the same firmware and disks with an interactive UEFI Shell
#   make bench    optimised build in build-bench/, then every benchmark case
#                 (make bench CASE=name runs one; results in build-bench/)
#
# SBAT_VENDOR='name,generation,vendor,package,version,url' adds a vendor's own
# line to the driver images' .sbat section (several lines: separated by ;). It
# is kept in the build directory's settings until given again (SBAT_VENDOR=
# removes it).

BUILD ?= build
BENCH_BUILD ?= build-bench
CASE ?=
# Debian's interpreter, whose packages (python3-matplotlib) the benchmarks use.
BENCH_PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)
CXX := clang++
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
ifneq ($(origin SBAT_VENDOR),undefined)
CMAKE_ARGS += "-DKORRIN_SBAT_VENDOR=$(SBAT_VENDOR)"
RECONFIGURE := 1
endif
# The korrin-ntfs for use: the same sources at -O2 without sanitizers (the
# one in $(BUILD)/tools/ is the tests' sanitizer build).
TOOL_BUILD ?= $(BUILD)/optimised

.PHONY: all efi release test unit sweep demo demo-setup shell setup configure clean bench tool

all: configure
	cmake --build $(BUILD) --parallel $(JOBS)
	$(MAKE) --no-print-directory tool

tool:
	@test -f $(TOOL_BUILD)/build.ninja || cmake -S . -B $(TOOL_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CXX) \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DKORRIN_SANITIZE=OFF $(CMAKE_ARGS)
	cmake --build $(TOOL_BUILD) --parallel $(JOBS) --target korrin-ntfs
	ln -sf $(abspath $(TOOL_BUILD))/tools/korrin-ntfs $(BUILD)/korrin-ntfs

efi: configure
	cmake --build $(BUILD) --parallel $(JOBS) --target korrin_efi_driver korrin_efi_driver_aarch64 \
	  korrin_efi_driver_ia32 korrin_efi_driver_arm
	@echo "EFI images: $(abspath $(BUILD))/KorrinNtfsDxe.efi (x86-64), $(abspath $(BUILD))/aarch64/KorrinNtfsDxe.efi (AArch64),"
	@echo "            $(abspath $(BUILD))/ia32/KorrinNtfsDxe.efi (IA32), $(abspath $(BUILD))/arm/KorrinNtfsDxe.efi (ARM)"

release: configure
	cmake --build $(BUILD) --parallel $(JOBS) --target korrin_release

configure:
	@test -f $(BUILD)/build.ninja -a -z "$(RECONFIGURE)" || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CXX) $(CMAKE_ARGS)

setup:
	./scripts/setup.sh $(BUILD)/downloads

test: setup
	$(MAKE) --no-print-directory all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# A tree-rich volume of 512-byte clusters and one with a 1200-entry
# directory, each swapped for the other.
SWEEP := $(BUILD)/tests/sweep/korrin-fault-sweep
sweep: setup
	$(MAKE) --no-print-directory all
	$(SWEEP) $(BUILD)/images/c512.img $(BUILD)/images/busy.img --jobs $(JOBS)
	$(SWEEP) $(BUILD)/images/busy.img $(BUILD)/images/c512.img --jobs $(JOBS)

# The demo and the Shell need only the x86-64 driver and what runs it.
demo-setup:
	./scripts/setup.sh --demo
	$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) --parallel $(JOBS) --target korrin_efi_driver

demo: demo-setup
	./scripts/firmware/demo.py --build $(BUILD)

shell: demo-setup
	./scripts/firmware/demo.py --build $(BUILD) --interactive

# The same sources without sanitizers, at -O2, in a build directory of its own.
bench:
	./scripts/setup.sh --bench
	@test -f $(BENCH_BUILD)/build.ninja || cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CXX) \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DKORRIN_SANITIZE=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) --parallel $(JOBS) --target korrin-ntfs korrin-bench-wim korrin_efi_driver korrin_efi_bench_read
	$(BENCH_PYTHON) bench/run-bench.py --build $(BENCH_BUILD) $(if $(CASE),--case $(CASE))

clean:
	rm -rf $(BUILD)
