# Run after a kernel link that let undefined symbols through: names them in
# one message, or says nothing when every symbol has a definition.
#
#   cmake -DELF=FILE -DNM=llvm-nm -P unresolved.cmake

execute_process(COMMAND ${NM} -u -C ${ELF}
	OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "${NM} -u ${ELF} failed")
endif()
string(REGEX REPLACE "[ \t]*U[ \t]+" "" out "${out}")
string(STRIP "${out}" out)
if(out STREQUAL "")
	return()
endif()
string(REPLACE "\n" ";" names "${out}")
list(REMOVE_DUPLICATES names)
list(LENGTH names count)
list(JOIN names "\n  " text)
get_filename_component(elf_name ${ELF} NAME)
message("${elf_name}: ${count} symbols are not defined yet and resolve to 0; "
	"only kept tables may refer to them, nothing the boot runs:\n  ${text}")
