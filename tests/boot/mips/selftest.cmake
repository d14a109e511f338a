# What the processor layer's test and benchmark kernels share (included by
# tests/boot/mips and bench/mips_entry): the support sources and the
# linker's --wrap of every service that selftest_support.cpp replaces with
# a recording stand-in.
set(mips_selftest_dir ${CMAKE_SOURCE_DIR}/tests/boot/mips)
set(selftest_wraps
	_ZN5quarn27regs_dump_print_task_headerEPKc
	_ZN5quarn6msleepEj
	_ZN5quarn24module_print_loaded_listEv
	_ZN5quarn22kernel_address_is_textEm
	_ZN5quarn16__module_addressEm
	_ZN5quarn20signal_force_on_taskEiPNS_7siginfoEPNS_11task_structE
	_ZN5quarn9force_sigEiPNS_11task_structE
	_ZN5quarn20mips_fixup_exceptionEPNS_24exception_register_frameE
	_ZN5quarn19signal_is_unhandledEPNS_11task_structEi
	schedule
	__schedule
	sched_tail_after_fork
	mips_do_notify_resume
	boot_main_sequence)
set(selftest_link_options)
foreach(sym ${selftest_wraps})
	list(APPEND selftest_link_options -Wl,--wrap=${sym})
endforeach()
set(selftest_sources
	${mips_selftest_dir}/selftest_support.cpp
	${mips_selftest_dir}/selftest_entry.S
	${mips_selftest_dir}/../common/test_console.cpp
	${mips_selftest_dir}/../common/capture_console.cpp
	${QUARN_USER_IMAGE_SOURCES})

