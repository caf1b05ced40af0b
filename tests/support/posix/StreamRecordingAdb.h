// A stand-in adb, for the first place on the search path, that records for
// each run its arguments and the descriptors it was started with: where 0, 1
// and 2 point, and which others it holds. A shell script, so that it runs
// natively under a 32-bit build's emulator too. The listing is made by a
// child of the script (ls, in a subshell that alone gets the redirection)
// before the script opens anything itself; the one descriptor of the shell's
// own, the script file it reads, is left out.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

class StreamRecordingAdb {
public:
    struct Run {
        std::string arguments;
        // The targets of 0, 1 and 2 with pipes' numbers left out ("pipe:"),
        // "closed" for one that is not open.
        std::string streams[3];
        std::string others;  // the numbers of the rest, blank-separated
    };

    // `then`: shell lines the stand-in runs after its record (by default it
    // exits 0).
    explicit StreamRecordingAdb(const std::string& then = "exit 0\n") {
        char dir[] = "/tmp/kvtest-adbstreamsXXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        std::ofstream script(dir_ + "/adb");
        script << "#!/bin/sh\n"
               << "(ls -l /proc/$$/fd/) > '" << dir_ << "/fds-'$$\n"
               << "echo \"$$ $*\" >> '" << dir_ << "/calls'\n"
               << then;
        script.close();
        chmod((dir_ + "/adb").c_str(), 0755);
    }
    ~StreamRecordingAdb() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    StreamRecordingAdb(const StreamRecordingAdb&) = delete;
    StreamRecordingAdb& operator=(const StreamRecordingAdb&) = delete;

    const std::string& dir() const { return dir_; }

    std::vector<Run> runs() const {
        std::vector<Run> runs;
        std::istringstream calls(read(dir_ + "/calls"));
        std::string line;
        while (std::getline(calls, line)) {
            const std::size_t blank = line.find(' ');
            Run run;
            run.arguments = line.substr(blank + 1);
            std::map<int, std::string> open = listing(read(dir_ + "/fds-" + line.substr(0, blank)));
            for (int fd = 0; fd < 3; ++fd) {
                run.streams[fd] = open.count(fd) != 0 ? open[fd] : "closed";
                open.erase(fd);
            }
            for (const auto& [fd, target] : open) {
                if (target == dir_ + "/adb") continue;
                run.others += (run.others.empty() ? "" : " ") + std::to_string(fd);
            }
            runs.push_back(run);
        }
        return runs;
    }

private:
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // "lrwx------ 1 root root 64 Jan  1 00:00 1 -> pipe:[4242]" and the like.
    static std::map<int, std::string> listing(const std::string& text) {
        std::map<int, std::string> open;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            const std::size_t name = line.rfind(' ', arrow - 1) + 1;
            std::string target = line.substr(arrow + 4);
            if (target.rfind("pipe:", 0) == 0) target = "pipe:";
            open[std::atoi(line.substr(name, arrow - name).c_str())] = target;
        }
        return open;
    }

    std::string dir_;
};

}  // namespace kvtest
