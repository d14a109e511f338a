# Boot tests: boot a kernel in the emulator, with an archive of user
# programs, and judge the run by its serial output.
#
#   quarn_add_boot_test(NAME
#       [KERNEL target | IMAGE file]  what to boot (default: the kernel target quarn)
#       [ARCHIVE entry...]   the archive's contents, built with mkinitramfs:
#                            PATH=SOURCE (SOURCE a host file or directory, a
#                            device node c:MAJOR:MINOR[:MODE] or b:..., or a
#                            target whose file is taken), or a bare target
#                            name, installed as bin/NAME
#       [BUILTIN]            link the archive into a test kernel variant as its
#                            built-in archive, instead of passing it to the
#                            boot loader as an initial RAM disk (--initrd)
#       [KERNEL_SOURCES f...] [KERNEL_LINK_OPTIONS o...] [KERNEL_LIBRARIES l...]
#                            with BUILTIN (or alone, without KERNEL/IMAGE):
#                            extra files, link options and libraries of the
#                            test kernel variant NAME_kernel
#       [ARGS word...]       kernel words, after the loader's defaults
#       [BOARD rb532|rb532a] [BUDGET n] [TIMEOUT seconds]
#       [EXPECT_STATUS n]    quarn-sim's exit status on a clean end (default 0,
#                            the restart the test programs end with)
#       [NO_ADDRESS_ERRORS]  the run also fails when the kernel took an
#                            address-error exception (a misaligned access)
#       [SIM_OPTIONS opt...] further quarn-sim options
#       [LABELS label...] [WILL_FAIL])
#
#   Registers the CTest test boot.NAME. It passes when the serial output's
#   last line of the form "N passed, M failed" has N > 0 and M = 0, no kernel
#   panic was printed, and the run ended with EXPECT_STATUS. On failure the
#   runner (tests/boot/run_boot_test.sh) prints the serial output and the
#   emulator's messages. The archive is build/.../NAME.cpio.xz.
#
#   quarn_embed_user_program(VAR PROGRAM)
#       An assembler file, its path stored in VAR, that links the user
#       program PROGRAM (a quarn_add_user_program target of the current
#       directory) into a kernel between the symbols user_elf_start and
#       user_elf_end. QUARN_USER_IMAGE_SOURCES load and map such a program
#       (tests/boot/common/user_image.h); a test kernel lists both, and
#       depends on PROGRAM.
set(QUARN_BOOT_TEST_RUNNER ${CMAKE_SOURCE_DIR}/tests/boot/run_boot_test.sh)
set(QUARN_USER_IMAGE_SOURCES
	${CMAKE_SOURCE_DIR}/tests/boot/common/user_image.cpp
	${CMAKE_SOURCE_DIR}/tests/boot/common/user_image_tlb.S)

function(quarn_embed_user_program var program)
	set(out ${CMAKE_CURRENT_BINARY_DIR}/${program}_elf.S)
	file(GENERATE OUTPUT ${out} CONTENT
"/* The user program ${program}, linked in. */
	.section .rodata.user_elf, \"a\", @progbits
	.globl user_elf_start, user_elf_end
	.p2align 2
user_elf_start:
	.incbin \"$<TARGET_FILE:${program}>\"
user_elf_end:
")
	set_source_files_properties(${out} PROPERTIES
		GENERATED TRUE OBJECT_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${program})
	set(${var} ${out} PARENT_SCOPE)
endfunction()

function(quarn_add_boot_test name)
	cmake_parse_arguments(PARSE_ARGV 1 B "BUILTIN;WILL_FAIL;NO_ADDRESS_ERRORS"
		"KERNEL;IMAGE;BOARD;BUDGET;TIMEOUT;EXPECT_STATUS"
		"ARCHIVE;ARGS;SIM_OPTIONS;LABELS;KERNEL_SOURCES;KERNEL_LINK_OPTIONS;KERNEL_LIBRARIES")
	if(NOT TARGET quarn-sim)
		message(STATUS "boot test ${name} skipped: no emulator in this tree yet")
		return()
	endif()
	set(variant FALSE)
	if(B_BUILTIN OR B_KERNEL_SOURCES OR B_KERNEL_LINK_OPTIONS OR B_KERNEL_LIBRARIES)
		if(B_KERNEL OR B_IMAGE)
			message(FATAL_ERROR "quarn_add_boot_test(${name}): BUILTIN and KERNEL_* build their own kernel; KERNEL/IMAGE cannot be given")
		endif()
		set(variant TRUE)
	elseif(NOT B_KERNEL AND NOT B_IMAGE)
		set(B_KERNEL quarn)
	endif()
	set(variant_sources ${B_KERNEL_SOURCES})
	if(NOT B_BUDGET)
		set(B_BUDGET 4G)
	endif()
	if(NOT B_TIMEOUT)
		set(B_TIMEOUT 600)
	endif()
	if(NOT DEFINED B_EXPECT_STATUS)
		set(B_EXPECT_STATUS 0)
	endif()

	set(boot_args)
	if(B_ARCHIVE)
		set(archive ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpio.xz)
		set(entries)
		set(deps)
		foreach(item ${B_ARCHIVE})
			if(item MATCHES "^([^=]+)=(.*)$")
				set(path ${CMAKE_MATCH_1})
				set(source ${CMAKE_MATCH_2})
			elseif(TARGET ${item})
				set(path bin/${item})
				set(source ${item})
			else()
				message(FATAL_ERROR "quarn_add_boot_test(${name}): archive entry '${item}' is neither PATH=SOURCE nor a target")
			endif()
			if(TARGET ${source})
				list(APPEND deps ${source})
				set(source $<TARGET_FILE:${source}>)
			elseif(NOT source MATCHES "^[cb]:" AND NOT IS_ABSOLUTE ${source})
				set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
				list(APPEND deps ${source})
			elseif(NOT source MATCHES "^[cb]:")
				list(APPEND deps ${source})
			endif()
			list(APPEND entries "${path}=${source}")
		endforeach()
		add_custom_command(OUTPUT ${archive}
			COMMAND $<TARGET_FILE:mkinitramfs> -o ${archive} ${entries}
			DEPENDS mkinitramfs ${deps}
			COMMENT "Archive ${name}.cpio.xz"
			VERBATIM)
		add_custom_target(${name}_archive ALL DEPENDS ${archive})

		if(B_BUILTIN)
			set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_archive.S)
			file(GENERATE OUTPUT ${stub} CONTENT
"/* The built-in archive of the ${name} boot test. */
	.section .boot.ramfs, \"a\", @progbits
	.incbin \"${archive}\"
")
			set_source_files_properties(${stub} PROPERTIES
				GENERATED TRUE OBJECT_DEPENDS ${archive})
			list(APPEND variant_sources ${stub})
		else()
			list(APPEND boot_args --initrd ${archive})
		endif()
	endif()

	if(variant)
		quarn_add_test_kernel(${name}_kernel
			SOURCES ${variant_sources}
			LINK_OPTIONS ${B_KERNEL_LINK_OPTIONS}
			LIBRARIES ${B_KERNEL_LIBRARIES})
		if(TARGET ${name}_archive)
			add_dependencies(${name}_kernel ${name}_archive)
		endif()
		set(B_KERNEL ${name}_kernel)
	endif()
	if(B_KERNEL)
		set(image $<TARGET_FILE:${B_KERNEL}>)
	else()
		set(image ${B_IMAGE})
	endif()
	if(B_BOARD)
		list(APPEND boot_args --board ${B_BOARD})
	endif()
	list(APPEND boot_args --budget ${B_BUDGET} ${B_SIM_OPTIONS})
	set(words)
	if(B_ARGS)
		set(words -- ${B_ARGS})
	endif()

	set(runner_options)
	if(B_NO_ADDRESS_ERRORS)
		set(runner_options --no-kernel-address-errors)
	endif()
	add_test(NAME boot.${name}
		COMMAND ${QUARN_BASH} ${QUARN_BOOT_TEST_RUNNER}
			--sim $<TARGET_FILE:quarn-sim> --expect-status ${B_EXPECT_STATUS} ${runner_options}
			-- ${CMAKE_SOURCE_DIR}/tools/boot ${image} ${boot_args} ${words})
	set(labels boot ${B_LABELS})
	set_tests_properties(boot.${name} PROPERTIES
		LABELS "${labels}" TIMEOUT ${B_TIMEOUT})
	if(B_WILL_FAIL)
		set_tests_properties(boot.${name} PROPERTIES WILL_FAIL TRUE)
	endif()
endfunction()

#   quarn_add_user_suite(NAME PROGRAMS prog... [TESTS line...] [ARCHIVE entry...]
#       [ARGS word...] [BUDGET n] [TIMEOUT seconds] [LABELS label...]
#       [KERNEL_SOURCES f...] [KERNEL_LINK_OPTIONS o...] [SIM_OPTIONS opt...]
#       [NO_ADDRESS_ERRORS])
#       A user-mode test suite: boots the shipped kernel with an archive
#       whose /init is the test runner (user/test_init.c), which runs every
#       line of /etc/tests in turn (by default "/bin/PROG" for each of
#       PROGRAMS; TESTS gives the lines, arguments included) and prints the
#       closing "N passed, M failed" from the counts the programs leave.
#       PROGRAMS are quarn_add_user_program targets, installed as bin/PROG;
#       ARCHIVE adds further entries as quarn_add_boot_test takes them.
#       KERNEL boots a test kernel made elsewhere (quarn_add_test_kernel);
#       KERNEL_* boot a test kernel variant NAME_kernel with those extra
#       sources and link options instead of the shipped kernel; SIM_OPTIONS
#       are further quarn-sim options (the NAND flash's image and faults);
#       NO_ADDRESS_ERRORS is quarn_add_boot_test's.
function(quarn_add_user_suite name)
	cmake_parse_arguments(PARSE_ARGV 1 S "NO_ADDRESS_ERRORS" "BUDGET;TIMEOUT;KERNEL"
		"PROGRAMS;TESTS;ARCHIVE;ARGS;LABELS;KERNEL_SOURCES;KERNEL_LINK_OPTIONS;SIM_OPTIONS")
	set(lines ${S_TESTS})
	if(NOT lines)
		foreach(p ${S_PROGRAMS})
			list(APPEND lines "/bin/${p}")
		endforeach()
	endif()
	list(JOIN lines "\n" text)
	set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.txt)
	file(GENERATE OUTPUT ${list_file} CONTENT "${text}\n")
	if(NOT S_BUDGET)
		set(S_BUDGET 2G)
	endif()
	if(NOT S_TIMEOUT)
		set(S_TIMEOUT 300)
	endif()
	set(args)
	if(S_ARGS)
		set(args ARGS ${S_ARGS})
	endif()
	set(kernel)
	if(S_KERNEL)
		list(APPEND kernel KERNEL ${S_KERNEL})
	endif()
	if(S_KERNEL_SOURCES)
		list(APPEND kernel KERNEL_SOURCES ${S_KERNEL_SOURCES})
	endif()
	if(S_KERNEL_LINK_OPTIONS)
		list(APPEND kernel KERNEL_LINK_OPTIONS ${S_KERNEL_LINK_OPTIONS})
	endif()
	set(sim)
	if(S_SIM_OPTIONS)
		set(sim SIM_OPTIONS ${S_SIM_OPTIONS})
	endif()
	set(aligned)
	if(S_NO_ADDRESS_ERRORS)
		set(aligned NO_ADDRESS_ERRORS)
	endif()
	quarn_add_boot_test(${name}
		ARCHIVE init=quarn_test_init etc/tests=${list_file} ${S_PROGRAMS} ${S_ARCHIVE}
		${args} ${kernel} ${sim} ${aligned} BUDGET ${S_BUDGET} TIMEOUT ${S_TIMEOUT} LABELS user ${S_LABELS})
endfunction()
