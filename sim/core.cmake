# The emulated CPU core of quarn-sim as a static library; sim/CMakeLists.txt
# includes this file and links its executable against quarn_sim_core.
add_library(quarn_sim_core STATIC
	${CMAKE_CURRENT_LIST_DIR}/cpu.cpp
	${CMAKE_CURRENT_LIST_DIR}/cpu_cp0.cpp
	${CMAKE_CURRENT_LIST_DIR}/cpu_tlb.cpp
	${CMAKE_CURRENT_LIST_DIR}/machine.cpp
	${CMAKE_CURRENT_LIST_DIR}/pacing.cpp
	${CMAKE_CURRENT_LIST_DIR}/translate.cpp
	${CMAKE_CURRENT_LIST_DIR}/jit_x86.cpp
)
target_include_directories(quarn_sim_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_features(quarn_sim_core PUBLIC cxx_std_20)
# The interpreter is the hot path of every test run: always optimise it,
# whatever the build type, and keep assertions out of it.
target_compile_options(quarn_sim_core PRIVATE -O2 -DNDEBUG -Wall -Wextra)
