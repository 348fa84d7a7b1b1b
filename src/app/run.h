// Start-up, serving and orderly shutdown of the program.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace pos {

// The whole life of the program: checks the arguments, claims the port,
// opens the database beside the executable, serves until the session ends,
// then releases everything in reverse order. Returns the first failure.
Status run(const std::vector<std::string>& args);

}  // namespace pos
