# lzma_kernel: liblzma's xz stream decoder compiled for the kernel, from
# Debian's xz-utils source package that tools/setup unpacks into .deps/.
# The kernel's XZ wrapper calls it with its own lzma_allocator; the shim
# headers in lib/lzma_shim stand in for the few C library headers it uses.
# The sources are looked for again at every build: when they appear (or
# another version replaces them) the build configures itself anew.
file(GLOB QUARN_XZ_SOURCE_CANDIDATES CONFIGURE_DEPENDS
	${CMAKE_SOURCE_DIR}/.deps/xz-utils-*/src/liblzma/api/lzma.h)
set(QUARN_XZ_SOURCE_DIR "" CACHE PATH "Unpacked xz-utils sources (default: the newest .deps/xz-utils-*)")
set(xz_dir ${QUARN_XZ_SOURCE_DIR})
if(NOT xz_dir AND QUARN_XZ_SOURCE_CANDIDATES)
	list(SORT QUARN_XZ_SOURCE_CANDIDATES)
	list(GET QUARN_XZ_SOURCE_CANDIDATES -1 xz_header)
	string(REGEX REPLACE "/src/liblzma/api/lzma.h$" "" xz_dir ${xz_header})
endif()
# Every kernel image links the decoder: without it nothing here can be
# built, so the configure step stops at once and says what mends it.
if(QUARN_XZ_SOURCE_DIR AND NOT EXISTS ${xz_dir}/src/liblzma/api/lzma.h)
	message(FATAL_ERROR "QUARN_XZ_SOURCE_DIR=${xz_dir} holds no xz-utils sources")
elseif(NOT xz_dir)
	message(FATAL_ERROR "xz-utils sources not found in .deps/: run tools/setup (make does)")
endif()

set(lz ${xz_dir}/src/liblzma)
set(QUARN_LZMA_KERNEL_SOURCES
	# stream decoder and the container around it
	${lz}/common/common.c
	${lz}/common/block_util.c
	${lz}/common/block_decoder.c
	${lz}/common/block_header_decoder.c
	${lz}/common/filter_common.c
	${lz}/common/filter_decoder.c
	${lz}/common/filter_flags_decoder.c
	${lz}/common/index_hash.c
	${lz}/common/stream_decoder.c
	${lz}/common/stream_buffer_decoder.c
	${lz}/common/stream_flags_common.c
	${lz}/common/stream_flags_decoder.c
	${lz}/common/vli_decoder.c
	${lz}/common/vli_size.c
	# integrity checks
	${lz}/check/check.c
	${lz}/check/crc32_fast.c
	${lz}/check/crc32_table.c
	${lz}/check/crc64_fast.c
	${lz}/check/crc64_table.c
	${lz}/check/sha256.c
	# LZMA2 (on the LZMA decoder and the LZ window)
	${lz}/lz/lz_decoder.c
	${lz}/lzma/lzma_decoder.c
	${lz}/lzma/lzma2_decoder.c
	# delta and branch-conversion filters
	${lz}/delta/delta_common.c
	${lz}/delta/delta_decoder.c
	${lz}/simple/simple_coder.c
	${lz}/simple/simple_decoder.c
	${lz}/simple/x86.c
	${lz}/simple/powerpc.c
	${lz}/simple/ia64.c
	${lz}/simple/arm.c
	${lz}/simple/armthumb.c
	${lz}/simple/arm64.c
	${lz}/simple/sparc.c)

add_library(lzma_kernel STATIC ${QUARN_LZMA_KERNEL_SOURCES})
quarn_kernel_options(lzma_kernel)
target_compile_definitions(lzma_kernel PRIVATE HAVE_CONFIG_H=1 TUKLIB_SYMBOL_PREFIX=lzma_)
# The shim comes first so that no host C library header can be picked up.
target_include_directories(lzma_kernel BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/lib/lzma_shim)
target_include_directories(lzma_kernel PRIVATE
	${lz}/common ${lz}/api ${lz}/check ${lz}/lz ${lz}/rangecoder ${lz}/lzma
	${lz}/delta ${lz}/simple ${xz_dir}/src/common)
# For the kernel's XZ wrapper: the public API header, free of C library
# needs once the shim is on the path.
target_include_directories(lzma_kernel SYSTEM INTERFACE
	${CMAKE_SOURCE_DIR}/lib/lzma_shim ${lz}/api)
# The flags that make the decoder fastest, measured by bench-xz (1 MiB
# archive): -O3 unrolls and inlines the LZMA decoder's loops further
# (123.9 -> 122.4 instructions an output byte over -O2); without jump tables
# its state switch becomes compare-and-branch chains that the likely states
# leave early (-> 120.5); and the delay-slot filler may look forward and
# into successor blocks (-> 118.5); the kernel's own code fills from
# successor blocks too, its atomic loops written where the filler cannot
# reach them (cmake/kernel.cmake). With the
# profile below, the block placer that orders blocks by their weighted
# fall-throughs and jumps (ext-TSP) and tail duplication of blocks up to 10
# instructions into their predecessors, where the default is 2, take the
# jumps out of the decoder's hot paths (100.09 -> 99.09).
target_compile_options(lzma_kernel PRIVATE -Wno-unused-function -O3 -fno-jump-tables
	"SHELL:-mllvm -disable-mips-df-forward-search=false"
	"SHELL:-mllvm -disable-mips-df-succbb-search=false"
	"SHELL:-mllvm -enable-ext-tsp-block-placement"
	"SHELL:-mllvm -tail-dup-placement-threshold=10" "SHELL:-mllvm -tail-dup-size=10")

# quarn_lzma_host_library(NAME OPTION...): liblzma's decoder for the -m32
# host, from the same sources as lzma_kernel (the shim keeps the host C
# library out of it), compiled with the OPTIONs.
function(quarn_lzma_host_library name)
	add_library(${name} STATIC ${QUARN_LZMA_KERNEL_SOURCES})
	get_target_property(lzma_includes lzma_kernel INCLUDE_DIRECTORIES)
	target_include_directories(${name} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/lib/lzma_shim)
	target_include_directories(${name} PRIVATE ${lzma_includes})
	target_compile_definitions(${name} PRIVATE HAVE_CONFIG_H=1 TUKLIB_SYMBOL_PREFIX=lzma_)
	target_compile_options(${name} PRIVATE -m32 -w ${ARGN})
endfunction()

# quarn_lzma_profile(FILE... ): liblzma for the kernel compiled with an
# execution profile of its own decoding. The same sources, built for the
# -m32 host with clang's instrumentation (tools/lzma_train), decode an
# archive of the FILEs (name=path, as mkinitramfs takes them; the board's
# programs) as the kernel's XZ wrapper drives the decoder, and the
# instruction counts of the kernel's decoding then follow the branch
# weights that come out: the hot paths fall through, cold ones move out of
# the way, and the registers go where the decoder spends its time
# (bench-xz: 105.27 -> 100.09 instructions an output byte with the board's
# busybox and dash as the training). The profile is counted per source
# construct, not per instruction, so a host run serves the MIPS build.
# "-Xclang -no-integrated-as" keeps the compiler from writing the call-
# graph section that goes with a profile: this LLVM's MIPS object writer
# has no relocation for it, and the linker script lays the functions out
# anyway. The filters and checks that the training never runs are
# compiled without counts.
function(quarn_lzma_profile)
	find_program(QUARN_LLVM_PROFDATA NAMES llvm-profdata llvm-profdata-19 llvm-profdata-18
		llvm-profdata-17 llvm-profdata-16 llvm-profdata-15 llvm-profdata-14)
	if(NOT QUARN_LLVM_PROFDATA)
		message(STATUS "no llvm-profdata: liblzma is compiled without a profile")
		return()
	endif()
	quarn_lzma_host_library(lzma_train_lib -O2 -fprofile-instr-generate)
	add_executable(lzma_train ${CMAKE_SOURCE_DIR}/tools/lzma_train.c)
	target_include_directories(lzma_train PRIVATE ${lz}/api)
	target_compile_options(lzma_train PRIVATE -m32 -O2 -Wall -Wextra)
	target_link_options(lzma_train PRIVATE -m32 -fprofile-instr-generate)
	target_link_libraries(lzma_train PRIVATE lzma_train_lib)

	set(dir ${CMAKE_BINARY_DIR}/lzma_profile)
	set(profile ${dir}/lzma.profdata)
	set(paths)
	foreach(entry ${ARGN})
		string(REGEX REPLACE "^[^=]*=" "" path ${entry})
		list(APPEND paths ${path})
	endforeach()
	add_custom_command(OUTPUT ${profile}
		COMMAND ${CMAKE_COMMAND} -E rm -f ${dir}/lzma.profraw
		COMMAND $<TARGET_FILE:mkinitramfs> -o ${dir}/training.cpio.xz ${ARGN}
		COMMAND ${CMAKE_COMMAND} -E env LLVM_PROFILE_FILE=${dir}/lzma.profraw
			$<TARGET_FILE:lzma_train> ${dir}/training.cpio.xz
		COMMAND ${QUARN_LLVM_PROFDATA} merge -o ${profile} ${dir}/lzma.profraw
		DEPENDS mkinitramfs lzma_train ${paths}
		COMMENT "Profiles liblzma's decoding for the kernel's build of it"
		VERBATIM)
	add_custom_target(lzma_profile DEPENDS ${profile})
	add_dependencies(lzma_kernel lzma_profile)
	target_compile_options(lzma_kernel PRIVATE -fprofile-instr-use=${profile}
		-Wno-profile-instr-unprofiled "SHELL:-Xclang -no-integrated-as")
	set_source_files_properties(${QUARN_LZMA_KERNEL_SOURCES} DIRECTORY ${CMAKE_SOURCE_DIR}
		PROPERTIES OBJECT_DEPENDS ${profile})
endfunction()
