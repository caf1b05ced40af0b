// kvhost: a command-line stand-in for the business platform. It loads the
// driver library, creates the component and calls its methods exactly as the
// platform would, printing what every call returned.

#include "AddinComponent.h"
#include "DayLog.h"
#include "Doctor.h"
#include "DoctorAdvice.h"
#include "UploadPackets.h"

#include "U16String.h"

#include "ToolSystem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using kvhost::AddinComponent;
using kvhost::CallOutcome;
using kvhost::HostError;
using kvhost::Method;
using kvhost::Variant;

// The values are the process's exit codes: run returns them directly, doctor's own result is
// passed through unchanged, and main falls back to kExitUsage for any exception that run lets
// through.
enum ExitStatus {
    kExitOk = 0,
    kExitDriverFailure = 1,  // a driver method reported false
    kExitUsage = 2,          // bad command line or unreadable input
    kExitHost = 3,           // the library cannot be loaded or breaks the interface
};

// The driver's code for a connection that could not be made.
constexpr long long kNoConnection = 3;

// Every occurrence of libkv_exchange_64.so in this text is replaced by usageText with the library
// name of the build's own system and width, so the text must spell that name exactly wherever the
// library is meant.
constexpr const char* kUsage = R"(Usage: kvhost [OPTIONS] COMMAND [FILE]

Loads the data collection terminal driver (libkv_exchange_64.so) the way the
business platform does and calls its methods, printing what each call returned.

Commands:
  describe             GetVersion, GetDescription and GetParameters
  test                 DeviceTest (it connects and disconnects by itself)
  upload FILE          send a UTF-8 table file with UploadTable, cut into packets
                       marked "first", "regular" ... and "last" (one packet goes
                       alone as "last")
  download             DownloadTable, or DownloadTableEx with --request; the
                       table is written as UTF-8 to -o FILE or to stdout
  clear                ClearTable
  session FILE         a full round: describe, open, test, upload FILE,
                       download, clear, close
  doctor               check the way to the terminal step by step (the library;
                       adb and the attached handheld for USB, else the address
                       and port 9004; Open and DeviceTest; the day log) and say
                       what to do about the first step that fails

Every command except describe and doctor first sets the "Address" parameter
with SetParameter and opens the connection with Open; Close ends it.

Options:
  --library PATH       the driver library, or the driver's zip to take it from
                       (default: libkv_exchange_64.so next to kvhost, else the
                       one in the newest kv_exchange_<version>.zip next to
                       kvhost or two folders up, where the tools' zip was
                       unpacked beside it; else ./libkv_exchange_64.so)
  --address ADDR       terminal address: a host name or IPv4 address, or USB to
                       reach a handheld through adb port forwarding
                       (default 127.0.0.1); the terminal port is always 9004.
                       With several devices on USB, adb (the driver's and
                       doctor's) uses the one that ANDROID_SERIAL names
  --packet-size N      upload packet size in characters (default 65536, min 2)
  --request TEXT       download with DownloadTableEx and this request text
  -o, --output FILE    write the downloaded table to FILE
  -q, --quiet          no upload progress on stderr
  --lang ru|en         the language of doctor's report (default: the system's;
                       Russian when the first of LC_ALL, LC_MESSAGES and LANG
                       that is set names it, on Windows when the user's
                       display language is Russian; English otherwise)
  -h, --help           this text

Output: one line per driver call on stdout ("Method -> result"); when download
writes the table to stdout, these lines go to stderr instead. After a failed
call kvhost asks GetLastError and prints the driver's error code and message,
then the ERROR lines that the library wrote to its day log during that call.

Exit status: 0 success, 1 a driver call failed, 2 bad command line or input
file, 3 the library could not be loaded or does not follow the interface.
doctor: 0 when every check passed, 1 otherwise.
)";

// Builds the help text with each mention of the 64-bit Linux library name swapped for
// kLibraryFileName, so that a 32-bit or Windows build names the library it actually loads.
std::string usageText() {
    std::string text = kUsage;
    const std::string written = "libkv_exchange_64.so";
    for (std::size_t at = text.find(written); at != std::string::npos;
         at = text.find(written, at + 1)) {
        text.replace(at, written.size(), kvhost::kLibraryFileName);
    }
    return text;
}

// The parsed command line. An empty library leaves the choice to LibraryFinder; a set request
// selects DownloadTableEx; an empty output means stdout for download and the report for session;
// an unset language means the system's.
struct Options {
    std::string library;
    std::string address = "127.0.0.1";
    std::string command;
    std::string file;
    std::size_t packetSize = kvhost::kDefaultPacketSize;
    std::optional<std::string> request;
    std::string output;
    bool quiet = false;
    std::optional<kvhost::Language> language;
};

// Thrown for a bad command line or an unreadable input file, and turned into exit status 2; a
// broken library or interface is reported through HostError and exit status 3 instead.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Converts the text only to find out whether the U16String constructor throws ConversionError; the
// converted value is discarded, and the error's position is reported as a byte offset.
void requireUtf8(const char* option, const std::string& text) {
    try {
        U16String converted(text.c_str());
    } catch (const ConversionError& error) {
        throw UsageError(std::string(option) + " is not UTF-8 text (byte " +
                         std::to_string(error.position()) + ")");
    }
}

// Options and positional words may come in any order. An option that takes a value consumes the
// next word whatever it looks like, so "--address --quiet" sets the address to "--quiet" instead
// of turning on quiet mode.
Options parseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances i past the value it returns, so the loop does not see that value again as an
        // option or a positional word.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--library") {
            options.library = value();
        } else if (arg == "--address") {
            options.address = value();
        } else if (arg == "--packet-size") {
            std::string text = value();
            char* end = nullptr;
            unsigned long long size = std::strtoull(text.c_str(), &end, 10);
            // strtoull wraps "-1" around to a huge number, so a leading minus is refused by hand;
            // a non-NUL end refuses trailing text such as "10k", and size < 2 keeps the minimum
            // that splitIntoPackets demands.
            if (text.empty() || *end != '\0' || text[0] == '-' || size < 2) {
                throw UsageError("--packet-size wants a number of characters, at least 2");
            }
            options.packetSize = static_cast<std::size_t>(size);
        } else if (arg == "--request") {
            options.request = value();
        } else if (arg == "-o" || arg == "--output") {
            options.output = value();
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--lang") {
            // languageNamed yields no value for a name it does not know, so "--lang de" ends as a
            // usage error.
            options.language = kvhost::languageNamed(value());
            if (!options.language) throw UsageError("--lang wants ru or en");
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    // The first positional word is the command. upload and session need exactly one FILE and every
    // other command none, so "kvhost describe x" fails with "describe takes no FILE".
    if (positional.empty()) throw UsageError("no command given");
    options.command = positional[0];
    bool wantsFile = options.command == "upload" || options.command == "session";
    bool known = wantsFile || options.command == "describe" || options.command == "test" ||
                 options.command == "download" || options.command == "clear" ||
                 options.command == "doctor";
    if (!known) throw UsageError("unknown command " + options.command);
    if (wantsFile && positional.size() != 2) throw UsageError(options.command + " needs one FILE");
    if (!wantsFile && positional.size() != 1) throw UsageError(options.command + " takes no FILE");
    if (wantsFile) options.file = positional[1];
    // The platform holds these texts as UTF-16; one that is not UTF-8 cannot
    // be passed on at all.
    requireUtf8("--address", options.address);
    // Only texts that are passed to the driver are checked here; the paths given with --library
    // and -o are used as they stand.
    if (options.request) requireUtf8("--request", *options.request);
    return options;
}

// The table file as UTF-16, the form in which the platform holds it.
std::u16string readTable(const std::string& path) {
    // Read in binary mode so that the bytes are kept exactly as stored; the round-trip check below
    // compares their count against the converted text.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    U16String text;
    try {
        text = U16String::fromUtf8(bytes.data(), bytes.size());
    } catch (const ConversionError& error) {
        throw UsageError(path + " is not UTF-8 text (byte " + std::to_string(error.position()) +
                         ")");
    }
    // The conversion stops quietly at a NUL byte or a cut-off last character;
    // sending such a table would lose its tail without a word.
    if (U16String::toUtf8(text.data(), text.size()).size() != bytes.size()) {
        throw UsageError(path + " is not UTF-8 text (a NUL byte or a cut-off character)");
    }
    return std::move(text);
}

// Upload progress on stderr: a redrawn bar on a terminal, a line per few
// percent when stderr goes to a file or a pipe.
class Progress {
public:
    // Progress is shown only when there is more than one packet; a single packet is not reported.
    // The bar form is chosen only when stderr is a terminal.
    Progress(std::size_t packets, bool enabled)
        : packets_(packets), enabled_(enabled && packets > 1), bar_(toolsys::isTerminal(stderr)) {}

    void update(std::size_t sent, std::size_t totalUnits, std::size_t doneUnits) {
        if (!enabled_) return;
        // Measured in UTF-16 units, not packets: after 65536 of 150000 units the display shows
        // 43%. An empty total counts as 100.
        int percent = totalUnits == 0 ? 100 : static_cast<int>(doneUnits * 100 / totalUnits);
        if (bar_) {
            constexpr int kWidth = 40;
            // With 43% the bar has 43 * 40 / 100 = 17 '#' followed by 23 '.'.
            int filled = percent * kWidth / 100;
            std::fprintf(stderr, "\rupload [%s%s] %3d%% %zu/%zu packets",
                         std::string(filled, '#').c_str(),
                         std::string(kWidth - filled, '.').c_str(), percent, sent, packets_);
            if (sent == packets_) std::fputc('\n', stderr);
        } else if (percent >= nextPercent_ || sent == packets_) {
            std::fprintf(stderr, "upload: %d%% (%zu of %zu packets)\n", percent, sent, packets_);
            while (nextPercent_ <= percent) nextPercent_ += kStep;
        }
        std::fflush(stderr);
    }

    // A failure ends the bar's line so that the report starts on its own.
    void abort() {
        // Only the bar leaves its line open; in line mode every update already ends with a
        // newline.
        if (enabled_ && bar_) std::fputc('\n', stderr);
    }

private:
    static constexpr int kStep = 5;
    std::size_t packets_;
    bool enabled_;
    bool bar_;
    int nextPercent_ = kStep;
};

// Runs one command against a loaded component. It keeps references to the component and the
// options, so both must outlive it; failure_ collects the one-line summary printed on stderr after
// a failed run.
class Runner {
public:
    Runner(AddinComponent& component, const Options& options, std::u16string table,
           std::ostream& report)
        : component_(component), options_(options), out_(report), table_(std::move(table)) {}

    // upload, download and clear share one sequence: set the address, Open, the transfer, then
    // Close. Because of the && short-circuit, Open is skipped when SetParameter fails, and Close
    // is skipped when Open fails.
    int run() {
        out_ << "library: " << component_.libraryPath() << " (class " << component_.className()
             << ", GetInfo " << component_.info() << ")\n";
        const std::string& command = options_.command;
        bool ok = false;
        if (command == "describe") {
            ok = describeDriver();
        } else if (command == "test") {
            // DeviceTest opens and closes the connection itself.
            ok = setAddress() && deviceTest();
        } else if (command == "session") {
            ok = session();
        } else {
            ok = setAddress() && open() && finish(transfer());
        }
        out_.flush();
        // failure_ is filled only by reportLastError, so a false result coming from describeDriver
        // alone prints no summary line.
        if (!ok && !failure_.empty()) std::cerr << "kvhost: " << failure_ << "\n";
        return ok ? kExitOk : kExitDriverFailure;
    }

private:
    // run calls this only for upload, download and clear, so every other command name ends up in
    // ClearTable.
    bool transfer() {
        if (options_.command == "upload") return upload();
        if (options_.command == "download") return download();
        return clear();
    }

    // If DeviceTest fails, Close still runs through finish. After the second Open, a failed upload
    // skips download and clear, but Close still runs and the result is false.
    bool session() {
        if (!describeDriver() || !setAddress() || !open()) return false;
        if (!deviceTest()) return finish(false);
        out_ << "(DeviceTest leaves the connection closed; opening it again)\n";
        if (!open()) return false;
        return finish(upload() && download() && clear());
    }

    // Close runs whatever the transfer's outcome: after a failed exchange the
    // driver may already have dropped the connection, and Close is harmless then.
    bool finish(bool ok) { return closeConnection() && ok; }

    // A fresh cursor before every call means the ERROR lines picked up later belong to this call
    // alone. If CallAsFunc itself refuses, that is an interface fault (exit 3), not a driver
    // failure.
    CallOutcome call(Method method, std::vector<Variant>& params) {
        callLog_ = kvhost::DayLogCursor();
        CallOutcome outcome = component_.call(method, params);
        if (!outcome.called)
            throw HostError(std::string("CallAsFunc(") + kvhost::methodName(method) +
                            ") returned false");
        return outcome;
    }

    // Reports a method whose result is a truth value; on false also asks for
    // the driver's error.
    bool check(const CallOutcome& outcome, const std::string& label) {
        // Anything other than a truth value breaks the interface, so it is reported as a host
        // error and never read as false.
        if (outcome.result.type() != kvhost::kBool) {
            throw HostError(label + " returned " + kvhost::describe(outcome.result) +
                            " instead of a truth value");
        }
        // Flushed line by line so that the report and the progress on stderr
        // keep their order when both go to the same file.
        out_ << label << " -> " << (outcome.result.boolValue() ? "true" : "false") << std::endl;
        if (!outcome.result.boolValue()) {
            // Taken before GetLastError, which is a call of its own.
            std::vector<std::string> errors = kvhost::errorLines(callLog_.take());
            reportLastError(label);
            reportLogLines(errors);
        }
        return outcome.result.boolValue();
    }

    // Its own call resets callLog_ again. The message is read from the first parameter the call
    // hands back, and the code and message become failure_.
    void reportLastError(const std::string& label) {
        std::vector<Variant> params;
        CallOutcome outcome = call(Method::GetLastError, params);
        if (outcome.result.type() != kvhost::kInt64) {
            throw HostError("GetLastError returned " + kvhost::describe(outcome.result) +
                            " instead of a code");
        }
        std::string message = kvhost::textOf(params[0]);
        out_ << "GetLastError -> " << outcome.result.intValue() << ": " << message << std::endl;
        failure_ =
            label + " failed: error " + std::to_string(outcome.result.intValue()) + ": " + message;
        // A hint is added only when Open or DeviceTest reports kNoConnection. For an address of
        // terminal1 the hint asks whether a terminal listens at terminal1 port 9004 and ends by
        // pointing to "kvhost --address terminal1 doctor".
        bool connects = label == "Open" || label == "DeviceTest";
        if (connects && outcome.result.intValue() == kNoConnection) {
            failure_ += options_.address == "USB"
                            ? " (is one handheld attached, with USB debugging allowed and the "
                              "terminal application running?"
                            : " (does a terminal listen at " + options_.address + " port 9004?";
            failure_ += " kvhost --address " + options_.address + " doctor tells more)";
        }
    }

    // What the library itself wrote about the failure: the cause is then on
    // the screen instead of among thousands of lines in the log.
    void reportLogLines(const std::vector<std::string>& errors) {
        // An empty result is still reported, so the reader knows the day log was searched and had
        // nothing for this call.
        if (errors.empty()) {
            out_ << "  (no ERROR lines in the day log " << callLog_.path() << " during the call)"
                 << std::endl;
            return;
        }
        out_ << "  day log " << callLog_.path() << ":\n";
        for (const std::string& line : errors) out_ << "    " << kvhost::displayLine(line) << "\n";
        out_.flush();
    }

    // GetVersion's result is only printed; the outcome is true only when both GetDescription and
    // GetParameters return true. The loop reads seven entries of info, so GetDescription must hand
    // back at least that many values.
    bool describeDriver() {
        std::vector<Variant> none;
        CallOutcome version = call(Method::GetVersion, none);
        out_ << "GetVersion -> " << kvhost::describe(version.result) << "\n";

        std::vector<Variant> info;
        CallOutcome description = call(Method::GetDescription, info);
        out_ << "GetDescription -> " << kvhost::describe(description.result) << "\n";
        static const char* const kLabels[] = {"name",
                                              "description",
                                              "equipment type",
                                              "interface revision",
                                              "integration library",
                                              "main driver installed",
                                              "download address"};
        for (std::size_t i = 0; i < std::size(kLabels); ++i) {
            out_ << "  " << kLabels[i] << ": " << kvhost::describe(info[i]) << "\n";
        }

        std::vector<Variant> settings;
        CallOutcome parameters = call(Method::GetParameters, settings);
        out_ << "GetParameters -> " << kvhost::describe(parameters.result) << "\n";
        out_ << "  " << kvhost::describe(settings[0]) << "\n";
        return description.result.type() == kvhost::kBool && description.result.boolValue() &&
               parameters.result.type() == kvhost::kBool && parameters.result.boolValue();
    }

    // setText stores only pointers, so name and value must stay alive until the call has returned,
    // which holds because they are locals of this function.
    bool setAddress() {
        U16String name("Address");
        U16String value(options_.address.c_str());
        std::vector<Variant> params(2);
        params[0].setText(name.c_str(), static_cast<std::uint32_t>(name.size()));
        params[1].setText(value.c_str(), static_cast<std::uint32_t>(value.size()));
        return check(call(Method::SetParameter, params),
                     "SetParameter(Address, " + options_.address + ")");
    }

    bool open() {
        std::vector<Variant> params;
        return check(call(Method::Open, params), "Open");
    }

    bool closeConnection() {
        std::vector<Variant> params;
        return check(call(Method::Close, params), "Close");
    }

    bool deviceTest() {
        std::vector<Variant> params;
        return check(call(Method::DeviceTest, params), "DeviceTest");
    }

    bool clear() {
        std::vector<Variant> params;
        return check(call(Method::ClearTable, params), "ClearTable");
    }

    // The first parameter is left empty. text is reused for every packet and both Variants point
    // into text and mark, which live until the call returns. Successful packets print nothing of
    // their own; one summary line follows at the end.
    bool upload() {
        const std::u16string& table = table_;
        std::vector<kvhost::UploadPacket> packets =
            kvhost::splitIntoPackets(table, options_.packetSize);
        Progress progress(packets.size(), !options_.quiet);
        std::u16string text;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const kvhost::UploadPacket& packet = packets[i];
            text.assign(table, packet.offset, packet.length);
            std::u16string mark = packet.mark;
            std::vector<Variant> params(3);
            params[1].setText(text.c_str(), static_cast<std::uint32_t>(text.size()));
            params[2].setText(mark.c_str(), static_cast<std::uint32_t>(mark.size()));
            CallOutcome outcome = call(Method::UploadTable, params);
            // A failed packet ends the bar, then check prints a label such as "UploadTable(packet
            // 3 of 5, regular)" and asks GetLastError; a result that is not a truth value makes
            // check throw.
            if (outcome.result.type() != kvhost::kBool || !outcome.result.boolValue()) {
                progress.abort();
                return check(outcome, "UploadTable(packet " + std::to_string(i + 1) + " of " +
                                          std::to_string(packets.size()) + ", " +
                                          U16String(mark).toString() + ")");
            }
            // Passes the number of units sent so far (offset plus length), which is what the
            // percentage is computed from.
            progress.update(i + 1, table.size(), packet.offset + packet.length);
        }
        out_ << "UploadTable -> true (" << table.size() << " characters in " << packets.size()
             << (packets.size() == 1 ? " packet" : " packets") << " of at most "
             << options_.packetSize << ")\n";
        return true;
    }

    // The request goes in the third parameter and the table comes back in the second. The table
    // then goes to the -o file, to stdout for the download command, or into the report during a
    // session.
    bool download() {
        std::vector<Variant> params(3);
        U16String request;
        CallOutcome outcome;
        std::string label;
        if (options_.request) {
            request = U16String(options_.request->c_str());
            params[2].setText(request.c_str(), static_cast<std::uint32_t>(request.size()));
            outcome = call(Method::DownloadTableEx, params);
            label = "DownloadTableEx(" + *options_.request + ")";
        } else {
            outcome = call(Method::DownloadTable, params);
            label = "DownloadTable";
        }
        if (!check(outcome, label)) return false;

        std::string table = kvhost::textOf(params[1]);
        // The first count is UTF-16 units as the driver returned them, the second the UTF-8 bytes
        // written out; they differ whenever the table holds non-ASCII text.
        out_ << "  " << params[1].textLength() << " characters, " << table.size()
             << " bytes as UTF-8";
        if (!options_.output.empty()) {
            std::ofstream file(options_.output, std::ios::binary | std::ios::trunc);
            file.write(table.data(), static_cast<std::streamsize>(table.size()));
            // flush fails as well when the file could not be opened, so this one test covers both
            // cases.
            if (!file.flush()) throw UsageError("cannot write " + options_.output);
            out_ << ", written to " << options_.output << "\n";
        } else if (options_.command == "download") {
            out_ << ", written to stdout\n";
            out_.flush();
            std::cout.write(table.data(), static_cast<std::streamsize>(table.size()));
            std::cout.flush();
        } else {
            // A newline is added only when the table does not already end with one, so the next
            // report line starts on its own line.
            out_ << ":\n" << table << (table.empty() || table.back() == '\n' ? "" : "\n");
        }
        return true;
    }

    AddinComponent& component_;
    const Options& options_;
    std::ostream& out_;
    // Moved in by the constructor; upload reads it and cuts it into packets.
    std::u16string table_;
    std::string failure_;
    // The day log's end before the latest driver call.
    kvhost::DayLogCursor callLog_;
};

}  // namespace

// The order matters: the help check comes first, then parsing, then doctor, then the table file is
// read before the library is loaded, and the component is created last.
static int run(int argc, char** argv) {
    toolsys::useBinaryOutput();
    toolsys::showUnicodeOnConsole();
    Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            // The help option is looked for before parsing, so "-h" anywhere wins, even next to an
            // unknown option or as the value of another option.
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                std::cout << usageText();
                return kExitOk;
            }
        }
        options = parseArguments(argc, argv);
        // The guides' tests: every command line a guide shows must be one
        // kvhost accepts, checked without loading or reaching anything.
        if (std::getenv("KV_TEST_PARSE_ONLY") != nullptr) return kExitOk;
    } catch (const UsageError& error) {
        std::cerr << "kvhost: " << error.what() << "\nTry 'kvhost --help'.\n";
        return kExitUsage;
    }

    // With the table going to stdout, the call report must not mix into it.
    bool tableOnStdout = options.command == "download" && options.output.empty();
    std::ostream& report = tableOnStdout ? std::cerr : std::cout;
    // The library is looked up once; doctor gets both the result and the finder itself.
    kvhost::LibraryFinder finder("kvhost");
    const kvhost::FoundLibrary library = finder.find(options.library);
    if (options.command == "doctor") {
        // Doctor writes only a report, so it switches back from the binary output set at the
        // start.
        toolsys::useTextOutput();
        try {
            return kvhost::runDoctor(
                {library, options.address, kvhost::doctorLimitsFromEnvironment(),
                 options.language.value_or(kvhost::systemLanguage())},
                std::cout, &finder);
        } catch (const std::exception& error) {
            std::cout.flush();
            std::cerr << "kvhost: " << error.what() << "\n";
            return kExitHost;
        }
    }
    try {
        // Read the table before loading anything, so that a bad file costs no connection.
        std::u16string table;
        if (!options.file.empty()) table = readTable(options.file);
        // This message is always in English, whatever --lang says; the chosen language is used
        // only by doctor's report.
        if (library.trouble != kvhost::ArchiveTrouble::none) {
            throw HostError(kvhost::archiveTroubleText(
                library, kvhost::DoctorTexts(kvhost::Language::english)));
        }
        AddinComponent component(library.path);
        Runner runner(component, options, std::move(table), report);
        return runner.run();
    } catch (const UsageError& error) {
        // The report is flushed before the error so that the two keep their order when stdout and
        // stderr go to the same file.
        report.flush();
        std::cerr << "kvhost: " << error.what() << "\n";
        return kExitUsage;
    } catch (const HostError& error) {
        report.flush();
        std::cerr << "kvhost: " << error.what() << "\n";
        return kExitHost;
    }
}

// No input may end kvhost with an uncaught exception: whatever the commands
// above did not foresee is reported in one line, as bad input.
int main(int argc, char** argv) {
    // Anything that escapes run, including a non-standard exception, ends here with exit status 2.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "kvhost: " << error.what() << "\n";
    } catch (...) {
        std::cout.flush();
        std::cerr << "kvhost: an unexpected error\n";
    }
    return kExitUsage;
}
