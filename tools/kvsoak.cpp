// kvsoak: thousands of exchanges through the real library against kvterms that
// misbehave at random (--chaos). Each component object runs a host's round of
// calls on its own thread against its own kvterm; every outcome is checked
// against the fault that kvterm reports for that request, and at the end the
// process's descriptors and resident memory are compared with the start.

#include "AddinComponent.h"
#include "SplitMix64.h"
#include "UploadPackets.h"

#include "U16String.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kvhost::AddinComponent;
using kvhost::HostError;
using kvhost::Method;
using kvhost::Variant;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(Usage: kvsoak [OPTIONS]

Drives the terminal driver library through its slots, as the platform does,
against kvterm --chaos: Open, uploads of several packets, downloads, clears,
DeviceTest, and Open again after every failure. Every outcome is checked
against the fault kvterm injected: success with the exact bytes both ways, or
false with the driver's error code for that fault and the link closed or kept
as the driver promises.

Options:
  --exchanges N      requests per component object (default 5000)
  --objects K        component objects, each on its own thread with its own
                     kvterm (default 1, at most 9)
  --address ADDR     loopback address of the first kvterm; the others take the
                     next ones (default 127.0.4.1)
  --seed S           chaos seed of the first kvterm, the others take S+1...
                     (default 4242)
  --rate R           share of requests that go wrong (default 0.3)
  --rss-limit MIB    largest allowed growth of resident memory after warm-up
                     (default 1; 0 turns the check off, e.g. under sanitizers)
  --library PATH     the driver library (default: next to kvsoak)
  --kvterm PATH      the terminal simulator (default: next to kvsoak)
  -h, --help         this text

Exit status: 0 when every outcome was right, no descriptor was lost and memory
did not grow over the limit; 1 otherwise; 2 for a bad command line.
)";

// What the driver's GetLastError says for the codes the soak meets.
const char* expectedMessage(long code) {
    switch (code) {
        case 2: return "Сетевая ошибка";
        case 3: return "Нет соединения";
        case 4: return "Нет данных";
        case 5: return "Нет документов для выгрузки";
        case 6: return "Не выбран текущий документ на устройстве";
        // A terminal's own codes beyond the driver's table read as a protocol error.
        case 7: return "Ошибка протокола";
        default: return code > 7 ? "Ошибка протокола" : nullptr;
    }
}

constexpr long kNetworkError = 2;
constexpr long kNoConnection = 3;
constexpr long kProtocolError = 7;

// A terminal error code c becomes driver code c + 4 as long as that fits a
// signed 32-bit code; anything larger is reported as a protocol error.
long driverCodeFor(std::uint32_t terminalCode) {
    return terminalCode <= 0x7FFFFFFBu ? static_cast<long>(terminalCode) + 4 : kProtocolError;
}

struct Settings {
    long exchanges = 5000;
    int objects = 1;
    std::string address = "127.0.4.1";
    std::uint64_t seed = 4242;
    std::string rate = "0.3";
    double rssLimitMiB = 1.0;
    std::string library;
    std::string kvterm;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

unsigned long long number(const std::string& text, unsigned long long max, const char* what) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max) {
        throw UsageError(std::string("bad ") + what + ": " + text);
    }
    return value;
}

std::string besideMe(const char* name) {
    std::string library = kvhost::defaultLibraryPath();
    return library.substr(0, library.rfind('/') + 1) + name;
}

Settings parseArguments(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--exchanges") {
            settings.exchanges = static_cast<long>(number(value(), 100000000, "exchange count"));
        } else if (arg == "--objects") {
            settings.objects = static_cast<int>(number(value(), 9, "object count"));
            if (settings.objects == 0) throw UsageError("--objects wants 1 to 9");
        } else if (arg == "--address") {
            settings.address = value();
        } else if (arg == "--seed") {
            // Room for the seeds of the later objects, S+1 to S+8.
            settings.seed = number(value(), ~0ull - 8, "seed");
        } else if (arg == "--rate") {
            settings.rate = value();
            char* end = nullptr;
            double rate = std::strtod(settings.rate.c_str(), &end);
            if (settings.rate.empty() || *end != '\0' || !(rate >= 0.0 && rate <= 1.0)) {
                throw UsageError("bad rate (0 to 1): " + settings.rate);
            }
        } else if (arg == "--rss-limit") {
            std::string text = value();
            char* end = nullptr;
            settings.rssLimitMiB = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(settings.rssLimitMiB >= 0.0)) {
                throw UsageError("bad --rss-limit: " + text);
            }
        } else if (arg == "--library") {
            settings.library = value();
        } else if (arg == "--kvterm") {
            settings.kvterm = value();
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    if (settings.library.empty()) settings.library = kvhost::defaultLibraryPath();
    if (settings.kvterm.empty()) settings.kvterm = besideMe("kvterm");
    in_addr first{};
    if (inet_pton(AF_INET, settings.address.c_str(), &first) != 1 ||
        (ntohl(first.s_addr) & 0xFF) + settings.objects > 255) {
        throw UsageError("--address wants an IPv4 address with room for the objects after it");
    }
    return settings;
}

std::string addressPlus(const std::string& address, int step) {
    in_addr value{};
    inet_pton(AF_INET, address.c_str(), &value);
    value.s_addr = htonl(ntohl(value.s_addr) + static_cast<std::uint32_t>(step));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

int openDescriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count - 1;  // the directory's own, open while it is read
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// The soak's own choices (which call, which table, how many packets) come
// from a seeded generator, so a run is repeatable and its faults with it.
using Random = kvtools::SplitMix64;

// What kvterm says it did, one line at a time.
struct Event {
    enum Kind { Connected, Closed, Request, Other } kind = Other;
    std::string line;
    std::uint8_t command = 0;
    std::string fault;            // empty when the request got its genuine reply
    std::uint32_t errorCode = 0;  // of an error-reply fault
    bool genuineError = false;    // kvterm itself refused the request
};

Event parseEvent(const std::string& line) {
    Event event;
    event.line = line;
    if (line.rfind("connection from ", 0) == 0) {
        event.kind = Event::Connected;
    } else if (line == "connection closed") {
        event.kind = Event::Closed;
    } else if (line.rfind('#', 0) == 0) {
        std::size_t command = line.find(" 0x");
        std::size_t arrow = line.find(" -> ");
        if (command == std::string::npos || arrow == std::string::npos) return event;
        event.kind = Event::Request;
        event.command =
            static_cast<std::uint8_t>(std::strtoul(line.c_str() + command + 3, nullptr, 16));
        std::string outcome = line.substr(arrow + 4);
        if (outcome.rfind("fault ", 0) == 0) {
            event.fault = outcome.substr(6, outcome.find(':') - 6);
            std::size_t code = outcome.find(": code ");
            if (event.fault == "error-reply" && code != std::string::npos) {
                event.errorCode = static_cast<std::uint32_t>(
                    std::strtoul(outcome.c_str() + code + 7, nullptr, 10));
            }
            // A burst or a delay still ends in the genuine reply.
            std::size_t then = outcome.find("; ");
            if (then != std::string::npos) outcome = outcome.substr(then + 2);
        }
        event.genuineError = outcome.rfind("error ", 0) == 0;
    }
    return event;
}

// The kvterms' PIDs, for the watchdog that may have to give up on the run.
std::vector<pid_t> g_terminalPids;

// kvterm as a child process whose stdout the soak reads line by line.
class Terminal {
public:
    Terminal(const std::string& program, const std::string& address, const fs::path& folder,
             const std::string& chaos)
        : address_(address), dataDir_(folder / "data") {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::vector<std::string> argv = {program,
                                         "--listen",
                                         address,
                                         "--data-dir",
                                         dataDir_.string(),
                                         "--document",
                                         (folder / "document.xml").string(),
                                         "--chaos",
                                         chaos};
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        output_ = pipeFds[0];
        if (spawned != 0) {
            close(output_);
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
        }
        g_terminalPids.push_back(pid_);
        auto first = nextLine(std::chrono::seconds(20));
        if (!first || first->find("listening") == std::string::npos) {
            stop();
            throw std::runtime_error("kvterm did not start on " + address + ": " +
                                     first.value_or("no output"));
        }
    }

    ~Terminal() { stop(); }

    const std::string& address() const { return address_; }
    const fs::path& dataDir() const { return dataDir_; }

    // The next line kvterm printed, or nothing when it printed none in time.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || output_ < 0) return std::nullopt;
            pollfd ready{output_, POLLIN, 0};
            int polled = poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) continue;
            char chunk[4096];
            ssize_t got = read(output_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close(output_);
                output_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Stops kvterm by its PID; its exit status (0 after SIGTERM).
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (output_ >= 0) close(output_);
        output_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    std::string address_;
    fs::path dataDir_;
    pid_t pid_ = -1;
    int output_ = -1;
    int status_ = 0;
    std::string buffer_;
};

// Texts with Cyrillic letters and characters outside the Basic Multilingual
// Plane, so that packet cuts fall next to multi-byte characters and pairs.
std::string makeTable(int records, int variant) {
    std::string table = "<Table>\n";
    for (int i = 0; i < records; ++i) {
        table += "<Record BarCode=\"46" + std::to_string(1000000000 + variant * 10000 + i) +
                 "\" Quantity=\"" + std::to_string((i + variant) % 9 + 1) + "\" Name=\"Товар №" +
                 std::to_string(i) + (i % 3 == 0 ? " \xF0\x9F\x93\xA6" : " «Склад»") + "\"/>\n";
    }
    return table + "</Table>\n";
}

struct Table {
    std::string utf8;
    std::u16string utf16;
};

struct Tally {
    long exchanges = 0;
    long driverCalls = 0;
    long withoutLink = 0;
    long connections = 0;
    long uploadsCompleted = 0;
    long downloads = 0;
    long wrong = 0;
    std::map<std::string, long> faults;
};

std::mutex g_reportMutex;

// The rounds of one component object against its own kvterm.
class Soak {
public:
    Soak(int index, const Settings& settings, const fs::path& folder)
        : index_(index),
          settings_(settings),
          random_(settings.seed * 0x2545F4914F6CDD1Dull + 1 + static_cast<std::uint64_t>(index)) {
        fs::create_directories(folder);
        document_ = makeTable(40, 100 + index);
        writeFile(folder / "document.xml", document_);
        for (int i = 0; i < 6; ++i) {
            Table table;
            table.utf8 = makeTable(3 + i * i * 12, i);
            table.utf16 = U16String::fromUtf8(table.utf8.data(), table.utf8.size());
            tables_.push_back(std::move(table));
        }
        std::string chaos =
            std::to_string(settings.seed + static_cast<std::uint64_t>(index)) + ":" + settings.rate;
        terminal_ = std::make_unique<Terminal>(settings.kvterm,
                                               addressPlus(settings.address, index), folder, chaos);
        component_ = std::make_unique<AddinComponent>(settings.library);
        setAddress();
    }

    const Tally& tally() const { return tally_; }
    const std::string& address() const { return terminal_->address(); }
    std::string chaos() const {
        return std::to_string(settings_.seed + static_cast<std::uint64_t>(index_)) + ":" +
               settings_.rate;
    }

    // Runs until `exchanges` requests went out; `progress` counts them for all
    // objects together.
    void run(std::atomic<long>& progress) {
        bool mustOpen = true;
        while (tally_.exchanges < settings_.exchanges) {
            long before = tally_.exchanges;
            // Now and then a transfer while the link is down, which must fail
            // without a word on the wire.
            if (!linkOpen_ && random_.below(8) == 0) {
                probeWithoutLink();
                mustOpen = true;
            }
            if ((mustOpen || !linkOpen_) && !open()) continue;
            bool ok = true;
            std::uint64_t action = random_.below(100);
            if (action < 40) {
                ok = upload();
            } else if (action < 70) {
                ok = download(random_.below(3) == 0);
            } else if (action < 85) {
                ok = clear();
            } else {
                ok = deviceTest();
            }
            mustOpen = !ok;
            progress += tally_.exchanges - before;
        }
        close();
        done_ = true;
    }

    bool done() const { return done_; }
    void giveUp() { done_ = true; }

    // Closes the link at the end, so that descriptors can be counted.
    void close() {
        std::vector<Variant> params;
        call(Method::Close, params);
        if (linkOpen_) expectEvent(Event::Closed, "Close");
        linkOpen_ = false;
    }

private:
    [[noreturn]] void broken(const std::string& what) { throw HostError(what); }

    kvhost::CallOutcome call(Method method, std::vector<Variant>& params) {
        ++tally_.driverCalls;
        kvhost::CallOutcome outcome = component_->call(method, params);
        if (!outcome.called)
            broken(std::string("CallAsFunc(") + kvhost::methodName(method) + ") returned false");
        return outcome;
    }

    bool resultOf(const kvhost::CallOutcome& outcome, const char* label) {
        if (outcome.result.type() != kvhost::kBool) {
            broken(std::string(label) + " returned " + kvhost::describe(outcome.result));
        }
        return outcome.result.boolValue();
    }

    void wrong(const std::string& what) {
        ++tally_.wrong;
        std::lock_guard<std::mutex> lock(g_reportMutex);
        std::fprintf(stderr, "kvsoak: object %d (%s), exchange %ld: WRONG: %s\n", index_ + 1,
                     address().c_str(), tally_.exchanges, what.c_str());
    }

    // After a wrong outcome the model and the driver may disagree about the
    // link: close it and let kvterm finish that connection before going on.
    void resynchronise() {
        std::vector<Variant> params;
        call(Method::Close, params);
        linkOpen_ = false;
        while (auto line = terminal_->nextLine(std::chrono::milliseconds(500))) {
        }
        lastError();
    }

    std::optional<Event> nextEvent() {
        // The slowest honest reply is a 200 ms delay; this only bounds a hang.
        auto line = terminal_->nextLine(std::chrono::seconds(10));
        if (!line) return std::nullopt;
        Event event = parseEvent(*line);
        if (event.kind == Event::Request) {
            ++tally_.exchanges;
            if (!event.fault.empty()) ++tally_.faults[event.fault];
        }
        return event;
    }

    bool expectEvent(Event::Kind kind, const std::string& after) {
        static const char* const kNames[] = {"a new connection", "the connection closed",
                                             "a request", "?"};
        auto event = nextEvent();
        if (!event) {
            wrong(after + ": kvterm saw nothing, expected " + kNames[kind]);
            return false;
        }
        if (event->kind != kind) {
            wrong(after + ": expected " + kNames[kind] + ", kvterm says \"" + event->line + "\"");
            return false;
        }
        return true;
    }

    std::pair<long, std::string> lastError() {
        std::vector<Variant> params;
        kvhost::CallOutcome outcome = call(Method::GetLastError, params);
        if (outcome.result.type() != kvhost::kInt64) {
            broken("GetLastError returned " + kvhost::describe(outcome.result));
        }
        return {static_cast<long>(outcome.result.intValue()), kvhost::textOf(params[0])};
    }

    // A false result: the code it left, its message, and the reset after it.
    void expectFailure(const std::string& label, long code) {
        auto [got, message] = lastError();
        if (got != code) {
            wrong(label + ": false with code " + std::to_string(got) + " (" + message +
                  "), expected code " + std::to_string(code));
        } else if (expectedMessage(code) != nullptr && message != expectedMessage(code)) {
            wrong(label + ": code " + std::to_string(code) + " with message \"" + message + "\"");
        }
        long after = lastError().first;
        if (after != 0)
            wrong(label + ": GetLastError did not reset the code (" + std::to_string(after) + ")");
    }

    void setAddress() {
        U16String name("Address");
        U16String value(address().c_str());
        std::vector<Variant> params(2);
        params[0].setText(name.c_str(), static_cast<std::uint32_t>(name.size()));
        params[1].setText(value.c_str(), static_cast<std::uint32_t>(value.size()));
        if (!resultOf(call(Method::SetParameter, params), "SetParameter")) {
            broken("SetParameter(Address) failed");
        }
    }

    bool open() {
        std::vector<Variant> params;
        bool ok = resultOf(call(Method::Open, params), "Open");
        if (!ok) {
            wrong("Open failed with kvterm listening");
            expectFailure("Open", kNoConnection);
            broken("no link to go on with");
        }
        if (!linkOpen_) {
            ++tally_.connections;
            if (!expectEvent(Event::Connected, "Open")) {
                resynchronise();
                return false;
            }
        }
        linkOpen_ = true;
        uploadStarted_ = false;
        return true;
    }

    void probeWithoutLink() {
        ++tally_.withoutLink;
        std::vector<Variant> params(3);
        U16String table(u"<Table/>");
        U16String mark(u"last");
        params[1].setText(table.c_str(), static_cast<std::uint32_t>(table.size()));
        params[2].setText(mark.c_str(), static_cast<std::uint32_t>(mark.size()));
        static constexpr Method kTransfers[] = {Method::UploadTable, Method::DownloadTable,
                                                Method::ClearTable};
        Method method = kTransfers[random_.below(std::size(kTransfers))];
        std::string label = std::string(kvhost::methodName(method)) + " without a link";
        if (resultOf(call(method, params), label.c_str())) {
            wrong(label + " returned true");
            resynchronise();
            return;
        }
        expectFailure(label, kNoConnection);
    }

    // Reads kvterm's line for the request that a call sent and checks the
    // call's result against it. Returns the event when the outcome was right.
    std::optional<Event> checkExchange(const std::string& label, std::uint8_t command, bool result,
                                       bool closesAnyway = false) {
        auto event = nextEvent();
        if (!event || event->kind != Event::Request || event->command != command) {
            char expected[8];
            std::snprintf(expected, sizeof expected, "0x%02x", command);
            wrong(label + ": expected request " + expected + " at kvterm, got " +
                  (event ? "\"" + event->line + "\"" : std::string("nothing")));
            resynchronise();
            return std::nullopt;
        }
        const std::string& fault = event->fault;
        bool succeeds = !event->genuineError &&
                        (fault.empty() || fault == "keep-alive-burst" || fault == "delay");
        long code = 0;
        bool closes = closesAnyway;
        if (fault.rfind("hang-up", 0) == 0) {
            code = kNetworkError;
            closes = true;
        } else if (fault == "error-reply") {
            code = driverCodeFor(event->errorCode);
            closes = true;
        } else if (fault == "other-command") {
            code = kProtocolError;
        }
        std::string what = label + " [" + event->line + "]";
        if (event->genuineError) {
            wrong(what + ": kvterm refused a request that the host should not have sent");
            resynchronise();
            return std::nullopt;
        }
        if (result && !succeeds) {
            wrong(what + ": returned true");
            resynchronise();
            return std::nullopt;
        }
        if (!result && succeeds) {
            auto [got, message] = lastError();
            wrong(what + ": returned false with code " + std::to_string(got) + " (" + message +
                  ")");
            resynchronise();
            return std::nullopt;
        }
        if (!result) expectFailure(what, code);
        if (closes) {
            if (!expectEvent(Event::Closed, what)) {
                resynchronise();
                return std::nullopt;
            }
            linkOpen_ = false;
        }
        return event;
    }

    // Every upload starts with Open, as the platform's does: it keeps a link
    // that is up and makes the next "last" packet a whole table again.
    bool upload() {
        if (!open()) return false;
        const Table& table = tables_[random_.below(tables_.size())];
        std::size_t packetCount = 1 + random_.below(5);
        std::size_t packetSize =
            std::max<std::size_t>(2, (table.utf16.size() + packetCount - 1) / packetCount);
        std::vector<kvhost::UploadPacket> packets =
            kvhost::splitIntoPackets(table.utf16, packetSize);
        std::u16string text;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const kvhost::UploadPacket& packet = packets[i];
            text.assign(table.utf16, packet.offset, packet.length);
            std::u16string mark = packet.mark;
            std::vector<Variant> params(3);
            params[1].setText(text.c_str(), static_cast<std::uint32_t>(text.size()));
            params[2].setText(mark.c_str(), static_cast<std::uint32_t>(mark.size()));
            bool last = i + 1 == packets.size();
            std::uint8_t command = i == 0 && !last  ? 0x11
                                   : !last          ? 0x10
                                   : uploadStarted_ ? 0x12
                                                    : 0x13;
            if (i == 0 && !last) uploadStarted_ = true;
            std::string label = "UploadTable(packet " + std::to_string(i + 1) + " of " +
                                std::to_string(packets.size()) + ")";
            bool result = resultOf(call(Method::UploadTable, params), label.c_str());
            auto event = checkExchange(label, command, result);
            if (last) checkTerminalTable(label, event && result ? &table.utf8 : nullptr);
            if (!event || !result) return false;
        }
        ++tally_.uploadsCompleted;
        return true;
    }

    // The terminal's current table is the last one whose final packet it
    // confirmed; a table whose last reply went wrong was never applied.
    void checkTerminalTable(const std::string& label, const std::string* applied) {
        if (applied != nullptr) terminalTable_ = *applied;
        std::string current = readFile(terminal_->dataDir() / "current-table.xml");
        if (current != terminalTable_) {
            wrong(label + ": the terminal holds " + std::to_string(current.size()) +
                  " bytes, expected " + std::to_string(terminalTable_.size()));
            terminalTable_ = current;
        }
    }

    bool download(bool extended) {
        std::vector<Variant> params(3);
        U16String request(extended ? u"Current" : u"Default");
        const char* label = extended ? "DownloadTableEx(Current)" : "DownloadTable";
        kvhost::CallOutcome outcome;
        if (extended) {
            params[2].setText(request.c_str(), static_cast<std::uint32_t>(request.size()));
            outcome = call(Method::DownloadTableEx, params);
        } else {
            outcome = call(Method::DownloadTable, params);
        }
        bool result = resultOf(outcome, label);
        auto event = checkExchange(label, 0x80, result);
        if (!event || !result) return false;
        if (event->line.find("download \"" + request.toString() + "\"") == std::string::npos) {
            wrong(std::string(label) + ": kvterm got another request text: " + event->line);
        }
        ++tally_.downloads;
        std::string table = kvhost::textOf(params[1]);
        if (table != document_) {
            wrong(std::string(label) + ": downloaded " + std::to_string(table.size()) +
                  " bytes that differ from the terminal's document of " +
                  std::to_string(document_.size()));
        }
        return true;
    }

    bool clear() {
        std::vector<Variant> params;
        bool result = resultOf(call(Method::ClearTable, params), "ClearTable");
        auto event = checkExchange("ClearTable", 0x40, result);
        static const std::string kEmpty;
        checkTerminalTable("ClearTable", event && result ? &kEmpty : nullptr);
        return event.has_value() && result;
    }

    // DeviceTest connects when needed and always leaves the link closed.
    bool deviceTest() {
        std::vector<Variant> params;
        bool wasOpen = linkOpen_;
        bool result = resultOf(call(Method::DeviceTest, params), "DeviceTest");
        if (!wasOpen) {
            ++tally_.connections;
            if (!expectEvent(Event::Connected, "DeviceTest")) {
                resynchronise();
                return false;
            }
        }
        linkOpen_ = true;
        auto event = checkExchange("DeviceTest", 0x20, result, true);
        linkOpen_ = false;
        return event.has_value() && result;
    }

    int index_;
    const Settings& settings_;
    Random random_;
    std::string document_;
    std::vector<Table> tables_;
    std::unique_ptr<Terminal> terminal_;
    std::unique_ptr<AddinComponent> component_;
    bool linkOpen_ = false;
    bool uploadStarted_ = false;
    std::string terminalTable_;
    Tally tally_;
    std::atomic<bool> done_{false};
};

// kvsoak stops a run that makes no progress for this long: a driver call
// that never returns is a wrong outcome too, and the worst there is.
constexpr std::chrono::seconds kStallLimit{60};

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            }
        }
        settings = parseArguments(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "kvsoak: %s\nTry 'kvsoak --help'.\n", error.what());
        return 2;
    }
    // A terminal that hangs up must not end the soak with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    std::string pattern = (fs::temp_directory_path() / "kvsoak-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("kvsoak: mkdtemp");
        return 1;
    }
    fs::path work = pattern;

    int status = 0;
    try {
        std::vector<std::unique_ptr<Soak>> soaks;
        for (int i = 0; i < settings.objects; ++i) {
            soaks.push_back(
                std::make_unique<Soak>(i, settings, work / ("object-" + std::to_string(i + 1))));
            std::printf("object %d: kvterm --chaos %s on %s\n", i + 1,
                        soaks.back()->chaos().c_str(), soaks.back()->address().c_str());
        }
        std::fflush(stdout);

        int descriptorsBefore = openDescriptors();
        long total = settings.exchanges * settings.objects;
        // Warm-up: the first fifth of the exchanges fill the allocator's pools
        // and the library's buffers.
        long warmUp = total / 5;
        std::atomic<long> progress{0};
        std::atomic<bool> finished{false};
        double rssWarm = residentMiB();
        std::atomic<bool> warmTaken{false};
        std::mutex failureMutex;
        std::string failure;

        auto started = Clock::now();
        std::vector<std::thread> threads;
        for (auto& soak : soaks) {
            threads.emplace_back([&, soakPtr = soak.get()] {
                try {
                    soakPtr->run(progress);
                } catch (const std::exception& error) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    failure += std::string("kvsoak: ") + error.what() + "\n";
                    soakPtr->giveUp();
                }
            });
        }
        // The watchdog: samples memory once warm, and gives up on a stall.
        long lastProgress = -1;
        auto lastChange = Clock::now();
        while (!finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            long now = progress.load();
            if (!warmTaken && now >= warmUp) {
                rssWarm = residentMiB();
                warmTaken = true;
            }
            if (now != lastProgress) {
                lastProgress = now;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > kStallLimit) {
                std::fprintf(stderr,
                             "kvsoak: no progress for %lld s after %ld exchanges: a call "
                             "never returned\n",
                             static_cast<long long>(kStallLimit.count()), now);
                // The stuck call cannot be undone; the kvterms are stopped by PID.
                for (pid_t pid : g_terminalPids) kill(pid, SIGTERM);
                std::_Exit(1);
            }
            bool allDone = true;
            for (auto& soak : soaks) allDone = allDone && soak->done();
            finished = allDone;
        }
        for (auto& thread : threads) thread.join();
        double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        double rssEnd = residentMiB();
        int descriptorsAfter = openDescriptors();

        Tally sum;
        for (auto& soak : soaks) {
            const Tally& t = soak->tally();
            sum.exchanges += t.exchanges;
            sum.driverCalls += t.driverCalls;
            sum.withoutLink += t.withoutLink;
            sum.connections += t.connections;
            sum.uploadsCompleted += t.uploadsCompleted;
            sum.downloads += t.downloads;
            sum.wrong += t.wrong;
            for (const auto& [kind, count] : t.faults) sum.faults[kind] += count;
        }
        long faultCount = 0;
        for (const auto& entry : sum.faults) faultCount += entry.second;

        std::printf("objects:             %d (one thread and one kvterm each)\n", settings.objects);
        std::printf(
            "exchanges:           %ld (%ld driver calls, %ld connections, %ld uploads "
            "completed, %ld downloads, %ld calls without a link)\n",
            sum.exchanges, sum.driverCalls, sum.connections, sum.uploadsCompleted, sum.downloads,
            sum.withoutLink);
        std::printf("faults:              %ld\n", faultCount);
        for (const auto& [kind, count] : sum.faults) {
            std::printf("  %-22s %ld\n", kind.c_str(), count);
        }
        std::printf("wrong outcomes:      %ld\n", sum.wrong);
        std::printf("descriptors:         %d before, %d after (%d lost)\n", descriptorsBefore,
                    descriptorsAfter, descriptorsAfter - descriptorsBefore);
        std::printf(
            "resident memory:     %.2f MiB after warm-up, %.2f MiB at the end "
            "(growth %.3f MiB, ",
            rssWarm, rssEnd, rssEnd - rssWarm);
        if (settings.rssLimitMiB > 0) {
            std::printf("limit %.2f MiB)\n", settings.rssLimitMiB);
        } else {
            std::printf("not checked)\n");
        }
        std::printf("elapsed:             %.1f s\n", elapsed);
        std::fflush(stdout);

        if (!failure.empty()) {
            std::fputs(failure.c_str(), stderr);
            status = 1;
        }
        if (sum.wrong != 0) status = 1;
        if (descriptorsAfter != descriptorsBefore) status = 1;
        if (settings.rssLimitMiB > 0 && rssEnd - rssWarm > settings.rssLimitMiB) status = 1;
        soaks.clear();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kvsoak: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    std::printf("%s\n", status == 0 ? "kvsoak: passed" : "kvsoak: FAILED");
    return status;
}
