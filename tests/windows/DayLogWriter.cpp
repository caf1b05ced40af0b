// Writes day-log lines through the component from a process of its own, for
// the Windows tests of the day log:
//
//   day_log_writer ID COUNT
//
// loads the library beside it (the loader's line), creates one object, asks
// it GetNParams(ID * 1000000 + i) for every i below COUNT (one line
// "GetNParams, lMethodNum: N" each), destroys the object and unloads the
// library (the loader's line again). Exit status 0, or 1 with the reason on
// stderr, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "SubstituteHost.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: day_log_writer ID COUNT\n");
        return 2;
    }
    const long id = std::atol(argv[1]);
    const long count = std::atol(argv[2]);
    try {
        kvtest::Library library;
        kvtest::MemoryManager memory;
        kvtest::Connection connection;
        kvtest::Component component(library, &memory, &connection);
        for (long i = 0; i < count; ++i) {
            component.call<long>(kvtest::kSlotGetNParams, id * 1000000 + i);
        }
        if (component.destroy() != 0) throw std::runtime_error("DestroyObject failed");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "day_log_writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
