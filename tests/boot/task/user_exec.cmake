# The test-only program start of user_exec.cpp (tests/boot/task and
# bench/task): its source and the linker's --wrap of every service it
# replaces.
include(${CMAKE_SOURCE_DIR}/tests/boot/common/page_cache_standins.cmake)
set(task_user_exec_sources ${CMAKE_SOURCE_DIR}/tests/boot/task/user_exec.cpp ${page_cache_standins_source})
set(task_user_exec_wraps
	_ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_
	_ZN5quarn14syscall_accessENS_8user_ptrIKcEEi
	_ZN5quarn13syscall_writeEjNS_8user_ptrIKcEEj
	${page_cache_standins_wraps})
set(task_user_exec_link_options)
foreach(w ${task_user_exec_wraps})
	list(APPEND task_user_exec_link_options -Wl,--wrap=${w})
endforeach()
