#include "RunCommand.h"

#include <cstdlib>

// The command lines are the component's own fixed texts, so the shell sees
// nothing from outside.
int runCommandLine(const char* commandLine) noexcept {
    return std::system(commandLine);
}
