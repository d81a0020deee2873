#pragma once
// The search path with which every external program (except git) is started.
#include <string>

namespace claude_cli {

// The usual install locations of command-line tools ahead of the inherited PATH, joined by ":".
// Reads HOME and PATH at every call.
std::string augmented_path();

}  // namespace claude_cli
