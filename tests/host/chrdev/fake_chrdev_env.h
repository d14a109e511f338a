// The test's view of the registry's surroundings (fake_chrdev_env.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fake_chrdev {

// Every module request, formatted; what each one answers, and a hook run
// on each (to register the driver the request "loaded").
extern std::vector<std::string> requests;
extern int request_answer;
extern std::function<void(const std::string &)> on_request;

}  // namespace fake_chrdev
