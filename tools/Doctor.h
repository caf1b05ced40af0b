// `kvhost doctor`: checks the way from this computer to the terminal one step
// at a time and says, for the first step that fails, what to do about it.
#pragma once

#include <ostream>
#include <string>

namespace kvhost {

struct DoctorOptions {
    std::string library;
    std::string address;
};

// Prints one line per check to `out`; returns 0 when every check passed and
// 1 otherwise.
int runDoctor(const DoctorOptions& options, std::ostream& out);

}  // namespace kvhost
