# Loadable modules for the shipped kernel: ELF32 relocatable o32 objects
# with the ".quarn.this_module" record, compiled with the kernel's flags
# and linked with ld.lld -r. A module's source includes module_build.h
# (its record, parameters and information strings) and calls the kernel's
# exports (kernel/module/exports.cpp); modules/hello.cpp is an example.
#
#   quarn_add_module(NAME SOURCES f... [DEFINES d...] [BOARD] [BROKEN kind...])
#       Builds ${CMAKE_BINARY_DIR}/modules/NAME.ko (target module_NAME).
#       BOARD: the board's archive carries it as /lib/modules/RELEASE/NAME.ko
#       (with its line in modules.dep), for insmod and modprobe on the
#       board; list such modules before tools/ is configured (modules/).
#       BROKEN (tests): for each kind, NAME-kind.ko, a copy spoiled by
#       tools/modmangle (truncated, machine, rela, common, unknown,
#       shstrndx, strlink, shndx, stname, shname, relsym).
set(QUARN_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set(QUARN_MODULE_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/module.ld)

function(quarn_add_module name)
	cmake_parse_arguments(PARSE_ARGV 1 M "BOARD" "" "SOURCES;DEFINES;BROKEN")
	if(M_BOARD)
		set_property(GLOBAL APPEND PROPERTY QUARN_BOARD_MODULES ${name})
	endif()
	add_library(module_${name}_objs OBJECT ${M_SOURCES})
	target_compile_options(module_${name}_objs PRIVATE
		${QUARN_KERNEL_TARGET_FLAGS} -nostdlibinc -fno-common
		$<$<COMPILE_LANGUAGE:CXX>:${QUARN_KERNEL_CXX_FLAGS}>
		$<$<COMPILE_LANGUAGE:C>:${QUARN_KERNEL_C_FLAGS}>
		# Source names in the debug information relative to the checkout:
		# a module file is the same from every build path.
		$<$<NOT:$<COMPILE_LANGUAGE:ASM>>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>
		"SHELL:-iquote ${CMAKE_SOURCE_DIR}/include")
	target_compile_definitions(module_${name}_objs PRIVATE QUARN_KERNEL=1 QUARN_MODULE=1 ${M_DEFINES})
	set(out ${QUARN_MODULE_DIR}/${name}.ko)
	set(outputs ${out})
	foreach(kind ${M_BROKEN})
		list(APPEND outputs ${QUARN_MODULE_DIR}/${name}-${kind}.ko)
	endforeach()
	set(mangle)
	foreach(kind ${M_BROKEN})
		list(APPEND mangle COMMAND $<TARGET_FILE:modmangle> ${out} ${QUARN_MODULE_DIR}/${name}-${kind}.ko ${kind})
	endforeach()
	add_custom_command(OUTPUT ${outputs}
		COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARN_MODULE_DIR}
		COMMAND ${QUARN_LLD} -r -T ${QUARN_MODULE_LINKER_SCRIPT} -o ${out} $<TARGET_OBJECTS:module_${name}_objs>
		${mangle}
		DEPENDS module_${name}_objs $<TARGET_OBJECTS:module_${name}_objs> ${QUARN_MODULE_LINKER_SCRIPT} modmangle
		COMMAND_EXPAND_LISTS
		COMMENT "Module ${name}.ko"
		VERBATIM)
	add_custom_target(module_${name} ALL DEPENDS ${outputs})
endfunction()

# An assembler file that embeds module files as read-only data: for each
# NAME, the symbols module_file_NAME and module_file_NAME_end.
function(quarn_embed_modules out)
	set(text "/* Module files embedded for a test kernel. */\n\t.section .rodata.module_files, \"a\"\n")
	set(files)
	foreach(m ${ARGN})
		set(f ${QUARN_MODULE_DIR}/${m}.ko)
		string(REPLACE "-" "_" sym ${m})
		string(APPEND text "\t.balign 8\n\t.globl module_file_${sym}\nmodule_file_${sym}:\n\t.incbin \"${f}\"\n\t.globl module_file_${sym}_end\nmodule_file_${sym}_end:\n")
		list(APPEND files ${f})
	endforeach()
	set(stub ${CMAKE_CURRENT_BINARY_DIR}/embedded_modules.S)
	file(GENERATE OUTPUT ${stub} CONTENT "${text}")
	set_source_files_properties(${stub} PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${files}")
	set(${out} ${stub} PARENT_SCOPE)
endfunction()
