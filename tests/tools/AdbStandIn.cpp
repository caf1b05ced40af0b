#include "AdbStandIn.h"

#include <cstdlib>
#include <filesystem>

namespace kvtest {

AdbStandIn::AdbStandIn(const std::string& devices, const std::string& forwardError) {
    const std::string dir = dir_.path().string();
    writeFile(dir_.path() / "devices", devices);
    if (!forwardError.empty()) writeFile(dir_.path() / "forward-error", forwardError + "\n");
    writeFile(dir_.path() / "adb",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + dir + "/calls'\n"
              "case \"$1\" in\n"
              "version) printf 'Android Debug Bridge version 1.0.41\\nVersion 29.0.6-debian\\n"
              "Installed as " + dir + "/adb\\n' ;;\n"
              "devices) echo 'List of devices attached'; cat '" + dir + "/devices'; echo ;;\n"
              "forward) if [ \"$2\" != --remove-all ] && [ -f '" + dir + "/forward-error' ]; then\n"
              "    cat '" + dir + "/forward-error' >&2; exit 1\n"
              "  fi ;;\n"
              "esac\n"
              "exit 0\n");
    std::filesystem::permissions(dir_.path() / "adb", std::filesystem::perms::owner_all);
}

std::string AdbStandIn::calls() const {
    std::error_code missing;
    if (!std::filesystem::exists(dir_.path() / "calls", missing)) return {};
    return readFile(dir_.path() / "calls");
}

SearchPath::SearchPath(const std::string& path) {
    const char* present = std::getenv("PATH");
    saved_ = present != nullptr ? present : "";
    setenv("PATH", path.c_str(), 1);
}

SearchPath::~SearchPath() {
    setenv("PATH", saved_.c_str(), 1);
}

std::string SearchPath::before(const std::filesystem::path& dir) {
    const char* present = std::getenv("PATH");
    return dir.string() + ":" + (present != nullptr ? present : "/usr/bin:/bin");
}

}  // namespace kvtest
