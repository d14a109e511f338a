# The kernel: freestanding C++20 for the RC32434's MIPS32 core, linked by
# ld.lld with mips/quarn.ld and no C library.
#
#   quarn_kernel_options(TARGET)
#       Give TARGET (any library or object target) the kernel's compile
#       flags: mipsel o32, soft-float, no PIC, freestanding, -iquote include.
#   quarn_add_kernel(NAME [OUTPUT_NAME BASE] [SOURCES f...] [DEFINES d...]
#                    [LINK_OPTIONS o...] [LIBRARIES l...] [DIRECTORY DIR]
#                    [NO_LTO])
#       Link the kernel sources plus SOURCES into DIR/BASE.elf (default
#       build/BASE.elf, BASE defaults to NAME) and write DIR/BASE.bin, the
#       raw image from 0x80101000. DEFINES are added to every file;
#       LIBRARIES (kernel-flag libraries such as lzma_kernel) are linked in.
#       The kernel's C++ sources are optimised as one program at the link
#       (link-time optimisation) unless NO_LTO is given.
#   quarn_add_test_kernel(NAME [SOURCES f...] [DEFINES d...] [LINK_OPTIONS o...]
#                         [LIBRARIES l...])
#       A self-test build of the same kernel: the extra SOURCES are linked
#       in and compiled with QUARN_KERNEL_SELFTEST=1, so test-only code
#       stays out of the shipped image. The kernel's own objects are
#       compiled once for all test kernels, as machine code: a test kernel
#       is linked without link-time optimisation (quick to link, and
#       --wrap reaches every call); DEFINES recompile them all.
#       Output: build/tests/kernels/NAME.elf/.bin.
#       (-Wl,--wrap=SYMBOL in LINK_OPTIONS redirects the kernel's calls of
#       SYMBOL to the test's __wrap_SYMBOL.)

set(QUARN_KERNEL_TARGET_FLAGS
	--target=mipsel-unknown-linux-gnu -march=mips32 -mabi=32 -msoft-float
	-mno-abicalls -fno-pic -G0)

# Debug information: line tables and frames in every kernel image, so that
# gdb shows source lines, breaks at file:line and prints backtraces. It
# must not change the code (tools/check-debug-code compares the shipped
# image built without it): full variable information would (the link-time
# optimiser's CFG changes come out different in a few functions), line
# tables do not. DWARF 4, and given before -gline-tables-only (-gdwarf-N
# alone means full information): gdb reads no line numbers from clang 14's
# MIPS DWARF 5.
option(QUARN_KERNEL_DEBUG_INFO "Debug information in the kernel images" ON)
if(QUARN_KERNEL_DEBUG_INFO)
	set(QUARN_KERNEL_DEBUG_FLAGS -gdwarf-4 -gline-tables-only)
else()
	set(QUARN_KERNEL_DEBUG_FLAGS -g0)
endif()

set(QUARN_KERNEL_CXX_FLAGS
	-ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
	-fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
	-nostdinc++ -nostdlib -std=c++20 -O2 ${QUARN_KERNEL_DEBUG_FLAGS}
	-Wall -Wextra)

set(QUARN_KERNEL_C_FLAGS
	-ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables
	-fno-unwind-tables -nostdlib -std=gnu11 -O2 ${QUARN_KERNEL_DEBUG_FLAGS} -Wall)

# Link-time optimisation of the shipped image: its C++ objects are LLVM
# bitcode, optimised and compiled together when the image is linked, so
# that the calls between files on the hot paths (the clock in the
# scheduler, the wait-queue helpers in the files that sleep, the fair class
# in the wake-up) are inlined like calls within a file. The code generator
# at the link gets the compiler's target options again: no abicalls,
# soft-float, no small-data section. The delay-slot filler also looks
# into the successor blocks (by default it only looks back): most
# conditional branches of the hot paths otherwise carry a nop. It would
# fill the retry branch of a load-linked/store-conditional loop that the
# compiler makes of an atomic builtin with the first instruction after the
# loop, which then runs once more for every retry, so the kernel's atomic
# operations are asm loops it cannot see into (include/atomic_rmw.h,
# tests/boot/atomic_loops_test.sh). Loop-invariant code is not hoisted
# out of loops before register allocation: the kernel's loops mostly turn
# once a call (a read's loop over the queue, the poll over one frame, the
# small-queue tasklet over one socket, the softirq passes), and the
# constants hoisted out of them were built at the function's entry, kept
# in stack slots and reloaded (tcp bulk receive -12 and send -15
# instructions a segment, most other figures lower too).
set(QUARN_KERNEL_LTO_COMPILE_FLAGS -flto)
set(QUARN_KERNEL_LTO_LINK_FLAGS -flto -O2
	-Wl,-mllvm,-mattr=+noabicalls -Wl,-mllvm,-mattr=+soft-float
	-Wl,-mllvm,-mips-ssection-threshold=0 -Wl,-mllvm,-disable-mips-df-succbb-search=false
	-Wl,-mllvm,-disable-machine-licm)

set(QUARN_KERNEL_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/mips/quarn.ld)

function(quarn_kernel_options target)
	target_compile_options(${target} PRIVATE
		${QUARN_KERNEL_TARGET_FLAGS}
		# Sections per function so that the link keeps only what boot_entry
		# and the tables reach; no host header may ever be found.
		-ffunction-sections -fdata-sections -nostdlibinc
		$<$<COMPILE_LANGUAGE:CXX>:${QUARN_KERNEL_CXX_FLAGS}>
		$<$<COMPILE_LANGUAGE:C>:${QUARN_KERNEL_C_FLAGS}>
		$<$<COMPILE_LANGUAGE:ASM>:${QUARN_KERNEL_DEBUG_FLAGS}>
		"SHELL:-iquote ${CMAKE_SOURCE_DIR}/include")
	target_compile_definitions(${target} PRIVATE QUARN_KERNEL=1)
	# The fuzz build: endless loops of impossible states say where they
	# are and stop the kernel, so that a fuzz run counts them.
	if(QUARN_FUZZ_BUILD)
		target_compile_definitions(${target} PRIVATE QUARN_FUZZ_BUILD=1)
	endif()
endfunction()

option(QUARN_FUZZ_BUILD "Impossible-state loops of the kernel report and stop (fuzzing)" OFF)

# Every kernel source, picked up again whenever a file appears or goes.
# lib/ holds the kernel library (one level only: it is also built for the
# host tests).
set(QUARN_KERNEL_FLAT_DIRS mips board boot lib)
set(QUARN_KERNEL_TREE_DIRS kernel mm fs block drivers net ipc crypto)

function(quarn_kernel_sources out)
	set(globs)
	foreach(dir ${QUARN_KERNEL_FLAT_DIRS})
		list(APPEND globs ${CMAKE_SOURCE_DIR}/${dir}/*.S ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
	endforeach()
	file(GLOB flat CONFIGURE_DEPENDS ${globs})
	set(globs)
	foreach(dir ${QUARN_KERNEL_TREE_DIRS})
		list(APPEND globs ${CMAKE_SOURCE_DIR}/${dir}/*.S ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
	endforeach()
	file(GLOB_RECURSE tree CONFIGURE_DEPENDS ${globs})
	list(SORT flat)
	list(SORT tree)
	set(${out} ${flat} ${tree} PARENT_SCOPE)
endfunction()

# The kernel sources are compiled once per kind of image: to bitcode in
# quarn_kernel_lto_objects for the images linked with link-time
# optimisation, to machine code in quarn_kernel_objects for the others.
# Every image links one of the two plus its own SOURCES. A kernel that sets
# DEFINES compiles all sources again with them (slow: keep for the rare
# variant that changes the kernel itself, such as a fuzz build).
function(quarn_kernel_object_library target lto)
	if(TARGET ${target})
		return()
	endif()
	quarn_kernel_sources(sources)
	add_library(${target} OBJECT ${sources})
	quarn_kernel_options(${target})
	if(lto)
		target_compile_options(${target} PRIVATE
			$<$<COMPILE_LANGUAGE:CXX>:${QUARN_KERNEL_LTO_COMPILE_FLAGS}>)
	endif()
	# The XZ wrapper of the kernel library calls liblzma's decoder.
	if(TARGET lzma_kernel)
		target_link_libraries(${target} PRIVATE lzma_kernel)
	endif()
endfunction()

function(quarn_add_kernel name)
	cmake_parse_arguments(PARSE_ARGV 1 K "NO_LTO" "OUTPUT_NAME;DIRECTORY"
		"SOURCES;DEFINES;EXTRA_DEFINES;LINK_OPTIONS;LIBRARIES")
	if(K_NO_LTO)
		set(objects quarn_kernel_objects)
		set(lto OFF)
	else()
		set(objects quarn_kernel_lto_objects)
		set(lto ON)
	endif()
	if(NOT K_OUTPUT_NAME)
		set(K_OUTPUT_NAME ${name})
	endif()
	if(NOT K_DIRECTORY)
		set(K_DIRECTORY ${CMAKE_BINARY_DIR})
	endif()
	if(K_DEFINES)
		quarn_kernel_sources(sources)
		add_executable(${name} ${sources} ${K_SOURCES})
		quarn_kernel_options(${name})
		if(lto)
			target_compile_options(${name} PRIVATE
				$<$<COMPILE_LANGUAGE:CXX>:${QUARN_KERNEL_LTO_COMPILE_FLAGS}>)
		endif()
		target_compile_definitions(${name} PRIVATE ${K_DEFINES} ${K_EXTRA_DEFINES})
	else()
		quarn_kernel_object_library(${objects} ${lto})
		add_executable(${name} $<TARGET_OBJECTS:${objects}> ${K_SOURCES})
		quarn_kernel_options(${name})
		if(K_EXTRA_DEFINES)
			target_compile_definitions(${name} PRIVATE ${K_EXTRA_DEFINES})
		endif()
	endif()
	if(K_LINK_OPTIONS)
		target_link_options(${name} PRIVATE ${K_LINK_OPTIONS})
	endif()
	if(K_LIBRARIES)
		target_link_libraries(${name} PRIVATE ${K_LIBRARIES})
	endif()
	if(TARGET lzma_kernel)
		target_link_libraries(${name} PRIVATE lzma_kernel)
	endif()
	target_link_options(${name} PRIVATE
		${QUARN_KERNEL_TARGET_FLAGS} -fuse-ld=lld -nostdlib -static
		-Wl,--gc-sections -Wl,-T,${QUARN_KERNEL_LINKER_SCRIPT}
		-Wl,--build-id=sha1 -Wl,-z,norelro)
	if(lto)
		target_link_options(${name} PRIVATE ${QUARN_KERNEL_LTO_LINK_FLAGS})
	endif()
	# Every symbol the image refers to has a definition: a missing service
	# fails the link.
	target_link_options(${name} PRIVATE -Wl,--no-undefined)
	set_target_properties(${name} PROPERTIES
		OUTPUT_NAME ${K_OUTPUT_NAME}
		SUFFIX .elf
		RUNTIME_OUTPUT_DIRECTORY ${K_DIRECTORY}
		LINK_DEPENDS ${QUARN_KERNEL_LINKER_SCRIPT})
	set(bin ${K_DIRECTORY}/${K_OUTPUT_NAME}.bin)
	add_custom_command(TARGET ${name} POST_BUILD
		COMMAND ${QUARN_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${bin}
		BYPRODUCTS ${bin}
		COMMENT "Raw image ${K_OUTPUT_NAME}.bin"
		VERBATIM)
	set_property(TARGET ${name} PROPERTY QUARN_RAW_IMAGE ${bin})
endfunction()

function(quarn_add_test_kernel name)
	cmake_parse_arguments(PARSE_ARGV 1 K "" "" "SOURCES;DEFINES;LINK_OPTIONS;LIBRARIES")
	# QUARN_KERNEL_SELFTEST reaches the test's own SOURCES; the kernel's
	# objects are shared with the shipped image unless DEFINES are given.
	quarn_add_kernel(${name}
		DIRECTORY ${CMAKE_BINARY_DIR}/tests/kernels
		SOURCES ${K_SOURCES}
		DEFINES ${K_DEFINES}
		EXTRA_DEFINES QUARN_KERNEL_SELFTEST=1
		NO_LTO
		LINK_OPTIONS ${K_LINK_OPTIONS}
		LIBRARIES ${K_LIBRARIES})
endfunction()
