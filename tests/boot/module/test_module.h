// What a test module needs: its record, parameters and information
// strings, as the module build lays them out (module_build.h).
#pragma once

#include "module_build.h"

#define TEST_MODULE(modname, init, exit) QUARN_MODULE_RECORD(modname, init, exit)
#define TEST_MODULE_PARAM(pname, var) QUARN_MODULE_PARAM(pname, var, int)
#define TEST_MODULE_INFO(tag, value) QUARN_MODULE_INFO(tag, value)
#define TEST_MODULE_INIT QUARN_MODULE_INIT
