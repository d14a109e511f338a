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
# into successor blocks (-> 118.5). The kernel's own code keeps the
# filler's backward-only default because of its load-linked/store-
# conditional loops (cmake/kernel.cmake); liblzma has none.
target_compile_options(lzma_kernel PRIVATE -Wno-unused-function -O3 -fno-jump-tables
	"SHELL:-mllvm -disable-mips-df-forward-search=false"
	"SHELL:-mllvm -disable-mips-df-succbb-search=false")
