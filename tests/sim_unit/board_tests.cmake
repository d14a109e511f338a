# Tests of the board half of quarn-sim: devices through their registers,
# the boot loader, and the command line end to end (with the gdb stub
# against gdb-multiarch when it is installed).
if(TARGET quarn_sim_board)
	add_executable(sim_board_test
		${CMAKE_CURRENT_LIST_DIR}/board_devctl_test.cpp
		${CMAKE_CURRENT_LIST_DIR}/board_intc_test.cpp
		${CMAKE_CURRENT_LIST_DIR}/board_korina_test.cpp
		${CMAKE_CURRENT_LIST_DIR}/board_loader_test.cpp
		${CMAKE_CURRENT_LIST_DIR}/board_nand_test.cpp
		${CMAKE_CURRENT_LIST_DIR}/board_pci_test.cpp
		${CMAKE_CURRENT_LIST_DIR}/board_restart_test.cpp
		${CMAKE_CURRENT_LIST_DIR}/board_rhine_test.cpp
		${CMAKE_CURRENT_LIST_DIR}/board_uart_test.cpp
	)
	target_include_directories(sim_board_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
	target_link_libraries(sim_board_test PRIVATE quarn_sim_board GTest::gtest GTest::gtest_main)
	add_test(NAME sim_board_test COMMAND sim_board_test)

	# The wires that reach the host, in a namespace of their own.
	add_executable(sim_wire_host_test ${CMAKE_CURRENT_LIST_DIR}/wire_host_test.cpp)
	target_include_directories(sim_wire_host_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
	target_link_libraries(sim_wire_host_test PRIVATE quarn_sim_board GTest::gtest GTest::gtest_main)
	add_test(NAME sim_wire_host
		COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wire_host_test.sh $<TARGET_FILE:sim_wire_host_test>)
	set_tests_properties(sim_wire_host PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

	if(TARGET quarn-sim)
		add_test(NAME sim_board_run
			COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/board_run_test.sh $<TARGET_FILE:quarn-sim>)
		find_program(QUARN_GDB_MULTIARCH gdb-multiarch)
		if(QUARN_GDB_MULTIARCH)
			add_test(NAME sim_gdb_stub
				COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/gdb_stub_test.sh $<TARGET_FILE:quarn-sim>)
		endif()
	endif()
endif()
