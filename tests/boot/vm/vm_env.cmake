# What the address-space test and benchmark kernels share (included by
# tests/boot/vm and bench/vm): the linker's --wrap of every service that
# vm_env.cpp replaces with a stand-in.
set(vm_wraps
	_ZN5quarn13cpu_idle_loopEv
	_ZN5quarn24spawn_kernel_thread_taskEPFiPvES0_m
	_ZN5quarn7capableEi
	_ZN5quarn19cap_vm_commit_checkEPNS_9mm_structEl
	_ZN5quarn26cap_check_low_mmap_addressEm
	_ZN5quarn20signal_force_on_taskEiPNS_7siginfoEPNS_11task_structE
	_ZN5quarn19signal_is_unhandledEPNS_11task_structEi
	_ZN5quarn9force_sigEiPNS_11task_structE)
include(${CMAKE_SOURCE_DIR}/tests/boot/common/page_cache_standins.cmake)
list(APPEND vm_wraps ${page_cache_standins_wraps})
set(vm_link_options)
foreach(sym ${vm_wraps})
	list(APPEND vm_link_options -Wl,--wrap=${sym})
endforeach()
