# The test user space: static o32 programs for the kernel to run, built by
# the same clang, linked at 0x00400000 by ld.lld against the small C library
# in user/ (crt0, system-call stubs, strings, printf).
#
#   quarn_user_options(TARGET)
#       Give TARGET the user-program compile flags and the user/include
#       headers.
#   quarn_add_user_program(NAME SOURCES f...)
#       The program NAME (an ELF in the current binary directory), from
#       C or C++ SOURCES, with crt0 and quarn_libc.
set(QUARN_USER_TARGET_FLAGS
	--target=mipsel-unknown-linux-gnu -march=mips32 -mabi=32 -msoft-float
	-mno-abicalls -fno-pic -G0)
set(QUARN_USER_C_FLAGS
	-ffreestanding -fno-builtin -fno-stack-protector -fno-asynchronous-unwind-tables
	-fno-unwind-tables -std=gnu11 -O2 -g -Wall -Wextra)
set(QUARN_USER_CXX_FLAGS
	-ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics
	-fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
	-nostdinc++ -std=c++20 -O2 -g -Wall -Wextra)
set(QUARN_USER_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/user/user.ld)

function(quarn_user_options target)
	target_compile_options(${target} PRIVATE
		${QUARN_USER_TARGET_FLAGS} -nostdlibinc
		$<$<COMPILE_LANGUAGE:C>:${QUARN_USER_C_FLAGS}>
		$<$<COMPILE_LANGUAGE:CXX>:${QUARN_USER_CXX_FLAGS}>
		# The programs name their source files relative to the checkout in
		# their debug information, so that an archive, and the boot that
		# unpacks it, is the same from every build path. The assembler
		# keeps absolute names, so assembly sources carry no debug
		# information.
		$<$<COMPILE_LANGUAGE:ASM>:-g0>
		$<$<NOT:$<COMPILE_LANGUAGE:ASM>>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>)
	target_include_directories(${target} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/user/include)
endfunction()

function(quarn_add_user_program name)
	cmake_parse_arguments(PARSE_ARGV 1 U "" "" "SOURCES")
	if(NOT U_SOURCES)
		set(U_SOURCES ${U_UNPARSED_ARGUMENTS})
	endif()
	add_executable(${name} ${U_SOURCES} $<TARGET_OBJECTS:quarn_crt0>)
	quarn_user_options(${name})
	target_link_libraries(${name} PRIVATE quarn_libc)
	target_link_options(${name} PRIVATE
		${QUARN_USER_TARGET_FLAGS} -fuse-ld=lld -nostdlib -static
		-Wl,-T,${QUARN_USER_LINKER_SCRIPT} -Wl,--build-id=none -Wl,--no-undefined)
	set_target_properties(${name} PROPERTIES LINK_DEPENDS ${QUARN_USER_LINKER_SCRIPT})
endfunction()
