// The Russian guide (docs/ru/README.md) held against what it describes: its
// table of error codes is the driver's own, code for code and message for
// message; its tables of socket codes list the wrapper's codes, each once;
// every figure it marks is the one in the code; every kvhost and kvterm
// command line it shows is one the tool accepts; and the reports, kvterm's
// lines and the day log it shows are what the programs print today.

#include "ChildProcess.h"
#include "DocFigures.h"
#include "Doctor.h"
#include "DoctorAdvice.h"
#include "DoctorTexts.h"
#include "Protocol.h"
#include "RussianTerms.h"
#include "SockErrors.h"
#include "TerminalFixture.h"
#include "Texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string trim(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// "| a | b |" gives {"a", "b"}.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::string line = trim(row);
    if (line.size() < 2 || line.front() != '|' || line.back() != '|') return out;
    std::size_t start = 1;
    for (std::size_t bar = line.find('|', start); bar != std::string::npos;
         bar = line.find('|', start)) {
        out.push_back(trim(line.substr(start, bar - start)));
        start = bar + 1;
    }
    return out;
}

struct Guide {
    std::vector<std::string> lines = splitLines(kvtest::readFile(KV_GUIDE_FILE));
};

// The rows of every table whose heading row `wanted` accepts, table by table.
template <typename Heading>
std::vector<std::vector<std::vector<std::string>>> tablesHeaded(const Guide& guide,
                                                                 Heading wanted) {
    std::vector<std::vector<std::vector<std::string>>> tables;
    for (std::size_t i = 0; i < guide.lines.size(); ++i) {
        if (!wanted(cells(guide.lines[i]))) continue;
        tables.emplace_back();
        // Past the header and its rule, the rows run to the first other line.
        for (i += 2; i < guide.lines.size() && !cells(guide.lines[i]).empty(); ++i) {
            tables.back().push_back(cells(guide.lines[i]));
        }
    }
    return tables;
}

// The rows under every table headed "Код | Сообщение | ...".
std::vector<std::vector<std::vector<std::string>>> errorTables(const Guide& guide) {
    return tablesHeaded(guide, [](const std::vector<std::string>& head) {
        return head.size() >= 2 && head[0] == "Код" && head[1] == "Сообщение";
    });
}

// What stands between the lines "<!-- NAME -->" and "<!-- /NAME -->", the
// fences of its block left out; none when the markers are missing.
std::optional<std::vector<std::string>> markedBlock(const Guide& guide, const std::string& name) {
    std::vector<std::string> block;
    bool inside = false;
    for (const std::string& line : guide.lines) {
        if (line == "<!-- " + name + " -->") {
            inside = true;
        } else if (line == "<!-- /" + name + " -->") {
            if (inside) return block;
            break;
        } else if (inside && !startsWith(line, "```")) {
            block.push_back(line);
        }
    }
    return std::nullopt;
}

// The names of the marked blocks: every whole line "<!-- NAME -->" that a
// line "<!-- /NAME -->" closes.
std::set<std::string> markedBlockNames(const Guide& guide) {
    std::set<std::string> names;
    const std::string open = "<!-- ";
    const std::string close = " -->";
    for (const std::string& line : guide.lines) {
        if (!startsWith(line, open) || startsWith(line, open + "/") ||
            line.size() < open.size() + close.size() ||
            line.compare(line.size() - close.size(), close.size(), close) != 0) {
            continue;
        }
        std::string name = line.substr(open.size(), line.size() - open.size() - close.size());
        if (markedBlock(guide, name)) names.insert(name);
    }
    return names;
}

// What differs between two runs of the same programs: dates and times, the
// durations doctor measures, where objects lie in memory, and the port the
// system gives a client. Limits ("within 5 s") and counts stay.
std::string masked(const std::string& line) {
    static const std::vector<std::pair<std::regex, std::string>> kRules = {
        {std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"), "YYYY-MM-DD"},
        {std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "hh:mm:ss"},
        {std::regex("[0-9]+([.,][0-9])? (ms|мс)"), "N $2"},
        {std::regex("0x[0-9a-f]{6,}"), "0xADDRESS"},
        {std::regex("(GetClassObject, return: )[0-9]+"), "$1ADDRESS"},
        {std::regex("(connection from [0-9.]+:)[0-9]+"), "$1PORT"},
    };
    std::string text = line;
    for (const auto& [pattern, replacement] : kRules) {
        text = std::regex_replace(text, pattern, replacement);
    }
    return text;
}

struct FencedBlock {
    std::string info;  // what follows the opening fence: sh, bat, text
    std::size_t firstLine = 0;
    std::vector<std::string> lines;
};

std::vector<FencedBlock> fencedBlocks(const Guide& guide) {
    std::vector<FencedBlock> blocks;
    bool inside = false;
    for (std::size_t i = 0; i < guide.lines.size(); ++i) {
        std::string line = trim(guide.lines[i]);
        if (startsWith(line, "```")) {
            if (!inside) {
                blocks.push_back({line.substr(3), i + 2, {}});
            }
            inside = !inside;
        } else if (inside) {
            blocks.back().lines.push_back(line);
        }
    }
    return blocks;
}

// A command line as the shell or cmd.exe splits it, up to a redirection,
// a pipe or a comment.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            if (line[i] == '"' || line[i] == '\'') {
                char quote = line[i++];
                quoted = true;
                while (i < line.size() && line[i] != quote) word += line[i++];
                if (i < line.size()) ++i;
            } else {
                word += line[i++];
            }
        }
        if (!quoted && (startsWith(word, ">") || startsWith(word, "2>") || startsWith(word, "|") ||
                        startsWith(word, "#") || word == "&&")) {
            break;
        }
        out.push_back(word);
    }
    return out;
}

// "./kvhost", "kvhost.exe", "C:\kv\kvterm.exe" give kvhost or kvterm.
std::string toolName(const std::string& word) {
    std::string name = word.substr(word.find_last_of("/\\") + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

struct ToolRun {
    std::string line;
    std::size_t lineNumber;
    std::vector<std::string> argv;
};

// Every command line of kvhost or kvterm in the guide's blocks of commands
// (a block marked "text" shows output).
std::vector<ToolRun> toolCommandLines(const Guide& guide) {
    std::vector<ToolRun> runs;
    for (const FencedBlock& block : fencedBlocks(guide)) {
        if (block.info == "text") continue;
        for (std::size_t i = 0; i < block.lines.size(); ++i) {
            std::vector<std::string> argv = words(block.lines[i]);
            if (argv.empty()) continue;
            std::string tool = toolName(argv[0]);
            if (tool != "kvhost" && tool != "kvterm") continue;
            argv[0] = tool == "kvhost" ? KVHOST_PATH : KVTERM_PATH;
            runs.push_back({block.lines[i], block.firstLine + i, argv});
        }
    }
    return runs;
}

// The tools read their command line and stop there.
class ParseOnly {
public:
    ParseOnly() { setenv("KV_TEST_PARSE_ONLY", "1", 1); }
    ~ParseOnly() { unsetenv("KV_TEST_PARSE_ONLY"); }
    ParseOnly(const ParseOnly&) = delete;
    ParseOnly& operator=(const ParseOnly&) = delete;
};

TEST(Guide, ErrorTableIsTheDriversOwn) {
    Guide guide;
    auto tables = errorTables(guide);
    ASSERT_EQ(tables.size(), 1u) << "the guide must have exactly one table headed "
                                    "\"| Код | Сообщение |\"";

    std::map<std::string, std::string> shown;
    for (const std::vector<std::string>& row : tables[0]) {
        ASSERT_GE(row.size(), 2u);
        EXPECT_TRUE(shown.emplace(row[0], row[1]).second) << "code " << row[0] << " shown twice";
    }
    std::map<std::string, std::string> driver;
    for (int code = 0; code < texts::kErrorCount; ++code) {
        driver.emplace(std::to_string(code), texts::ERR[code]);
    }
    for (const auto& [code, message] : driver) {
        auto row = shown.find(code);
        if (row == shown.end()) {
            ADD_FAILURE() << "code " << code << " (\"" << message << "\") is missing from the guide";
        } else {
            EXPECT_TRUE(row->second == message) << "code " << code << ": the guide says \""
                                                << row->second << "\", the driver \"" << message
                                                << "\"";
        }
    }
    for (const auto& [code, message] : shown) {
        EXPECT_TRUE(driver.count(code) == 1)
            << "the guide shows code \"" << code << "\" (\"" << message
            << "\"), which the driver does not have";
    }
}

TEST(Guide, EveryCommandLineShownIsAcceptedByItsTool) {
    Guide guide;
    std::vector<ToolRun> runs = toolCommandLines(guide);
    std::size_t kvhostLines = 0;
    std::size_t kvtermLines = 0;
    ParseOnly parseOnly;
    for (const ToolRun& run : runs) {
        (run.argv[0] == KVHOST_PATH ? kvhostLines : kvtermLines) += 1;
        kvtest::RunResult result = kvtest::run(run.argv, kvtest::kRunTimeout);
        EXPECT_EQ(result.status, 0) << "line " << run.lineNumber << ": " << run.line << "\n"
                                    << result.err;
    }
    // The guide shows both tools; finding none would mean the extraction broke.
    EXPECT_GE(kvhostLines, 5u);
    EXPECT_GE(kvtermLines, 2u);
}

// The check above is worth something only if the tools still refuse, under
// the same switch, what they refuse in earnest.
TEST(Guide, ParseOnlyStillRefusesBadCommandLines) {
    ParseOnly parseOnly;
    const std::vector<std::vector<std::string>> bad = {
        {KVHOST_PATH, "dance"},
        {KVHOST_PATH, "--address", "127.0.0.1", "upload"},
        {KVHOST_PATH, "--address", "USB", "doctor", "--bogus"},
        {KVTERM_PATH, "--listen"},
        {KVTERM_PATH, "--listen", "127.0.0.1", "--fail", "0x80"},
    };
    for (const std::vector<std::string>& argv : bad) {
        EXPECT_EQ(kvtest::run(argv, kvtest::kRunTimeout).status, 2) << testing::PrintToString(argv);
    }
    // What a guide shows is split as a shell splits it.
    EXPECT_EQ(words("kvhost.exe --address \"192.168.1.20 \" doctor > doctor.txt"),
              (std::vector<std::string>{"kvhost.exe", "--address", "192.168.1.20 ", "doctor"}));
    EXPECT_EQ(toolName("C:\\kv\\windows-x64\\kvterm.exe"), "kvterm");
    EXPECT_EQ(toolName("./kvhost"), "kvhost");
}

// The whole doctor reports the guide shows; the script also makes a single
// line of one more.
const std::vector<std::string> kDoctorReports = {"doctor:ok", "doctor:usb", "doctor:two-devices",
                                                 "doctor:no-answer", "doctor:refused"};

// A text of doctor's up to its first value.
std::string headOf(kvhost::Text text) {
    const std::string whole = kvhost::DoctorTexts(kvhost::Language::russian).raw(text);
    return whole.substr(0, whole.find("{0}"));
}

// The reports between the markers are whole doctor reports in Russian, the
// guide's language, as scripts/guide-reports.sh writes them: a heading, one
// line per check, the verdict.
TEST(Guide, ReportsAreWholeDoctorReports) {
    Guide guide;
    const std::string heading = headOf(kvhost::Text::heading);
    const std::string passed = headOf(kvhost::Text::allPassed);
    const std::string failed = headOf(kvhost::Text::summary);
    ASSERT_FALSE(heading.empty() || passed.empty() || failed.empty());
    for (const std::string& name : kDoctorReports) {
        std::optional<std::vector<std::string>> marked = markedBlock(guide, name);
        ASSERT_TRUE(marked) << name << ": markers missing";
        const std::vector<std::string>& block = *marked;
        ASSERT_GE(block.size(), 4u) << name << ": run scripts/guide-reports.sh";
        EXPECT_TRUE(startsWith(block.front(), heading)) << name << ": " << block.front();
        EXPECT_TRUE(startsWith(block[1], "library      ok")) << name;
        EXPECT_TRUE(std::any_of(block.begin(), block.end(), [](const std::string& line) {
            return startsWith(line, "day log ");
        })) << name;
        const std::string& verdict = block.back();
        EXPECT_TRUE(verdict == passed || startsWith(verdict, failed)) << name << ": " << verdict;
    }
}

// The blocks between markers are what scripts/guide-reports.sh makes today
// from the programs this test was built with, in the same private network
// and /tmp: a change to what doctor, kvterm or the library print fails here
// until the script has been run again.
TEST(Guide, BlocksAreWhatTheProgramsPrintToday) {
    kvtest::TempDir out;
    kvtest::RunResult made = kvtest::run({"bash", KV_GUIDE_REPORTS_SCRIPT, "--make",
                                          out.path().string(), KVHOST_PATH, KVTERM_PATH,
                                          KV_LIBRARY_FILE},
                                         kvtest::kRunTimeout);
    if (made.status == 77) GTEST_SKIP() << "no network namespace can be made here: " << made.out;
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    std::set<std::string> madeNames;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
        madeNames.insert(entry.path().filename().string());
    }
    for (const std::string& block : kDoctorReports) {
        EXPECT_EQ(madeNames.count(block), 1u) << "the script made no " << block;
    }
    for (const char* block : {"log:session", "kvterm:session", "log:own-file", "doctor:own-file"}) {
        EXPECT_EQ(madeNames.count(block), 1u) << "the script made no " << block;
    }
    Guide guide;
    EXPECT_EQ(markedBlockNames(guide), madeNames)
        << "the guide's marked blocks and those the script makes differ";

    for (const std::string& name : madeNames) {
        std::optional<std::vector<std::string>> shown = markedBlock(guide, name);
        if (!shown) continue;  // reported above
        std::vector<std::string> today = splitLines(kvtest::readFile(out.path() / name));
        if (!today.empty() && today.back().empty()) today.pop_back();
        const std::size_t common = std::min(shown->size(), today.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (masked((*shown)[i]) != masked(today[i])) {
                ADD_FAILURE() << name << ", line " << i + 1 << ": the guide shows\n  "
                              << (*shown)[i] << "\ntoday's output is\n  " << today[i]
                              << "\n(scripts/guide-reports.sh puts today's output in)";
                break;
            }
        }
        EXPECT_EQ(shown->size(), today.size())
            << name << ": the guide shows " << shown->size() << " lines, today's output has "
            << today.size() << " (scripts/guide-reports.sh puts today's output in)";
    }
}

// The masks hide what differs between runs and nothing else.
TEST(Guide, MasksHideOnlyWhatDiffersBetweenRuns) {
    EXPECT_EQ(masked("kvhost doctor: address 127.0.0.1, 2026-12-17 10:43:14"),
              masked("kvhost doctor: address 127.0.0.1, 2027-01-02 23:05:59"));
    EXPECT_EQ(masked("port 9004    ok    connected to 127.0.0.1:9004 in 21 ms"),
              masked("port 9004    ok    connected to 127.0.0.1:9004 in 0.4 ms"));
    EXPECT_EQ(masked("2026-12-17 10:43:14\tDestroyObject*pIntf=0x565169d06cc0"),
              masked("2026-12-17 10:43:15\tDestroyObject*pIntf=0x5600b07f8ce0"));
    EXPECT_EQ(masked("2026-12-17 10:43:14\tGetClassObject, return: 94907667606720"),
              masked("2026-12-17 10:43:14\tGetClassObject, return: 94560961137888"));
    EXPECT_EQ(masked("connection from 127.0.0.1:54974"), masked("connection from 127.0.0.1:34700"));
    EXPECT_EQ(
        masked("driver       ok    Подключить — 0,1 мс, ТестУстройства (запрос и ответ) — 12 мс"),
        masked("driver       ok    Подключить — 3 мс, ТестУстройства (запрос и ответ) — 0,5 мс"));

    EXPECT_NE(masked("day log      ok    no ERROR lines (49 lines written during this run)"),
              masked("day log      ok    no ERROR lines (23 lines written during this run)"));
    EXPECT_NE(masked("port 9004    FAIL  192.168.1.20:9004 gave no answer within 5 s"),
              masked("port 9004    FAIL  192.168.1.20:9004 gave no answer within 6 s"));
    EXPECT_NE(masked("day log      ok    в /tmp/1C_log_2026-12-17.log нет строк с ERROR (за время "
                     "проверки драйвер записал строк: 49)"),
              masked("day log      ok    в /tmp/1C_log_2026-12-17.log нет строк с ERROR (за время "
                     "проверки драйвер записал строк: 50)"));
    EXPECT_NE(masked("port 9004    FAIL  192.168.1.20:9004 не ответил за 5 с"),
              masked("port 9004    FAIL  192.168.1.20:9004 не ответил за 6 с"));
    EXPECT_NE(masked("this account (uid 1000) cannot write to /tmp/1C_log_2026-12-17.log"),
              masked("this account (uid 1001) cannot write to /tmp/1C_log_2026-12-17.log"));
    EXPECT_NE(masked("0x20 test -> 0x20"), masked("0x40 clear -> 0x40"));
    EXPECT_NE(masked("connection from 127.0.0.1:54974"), masked("connection from 127.0.0.2:54974"));
    EXPECT_NE(masked("2026-12-17 10:43:14\tRead uint8_ts: 316"),
              masked("2026-12-17 10:43:14\tRead uint8_ts: 317"));
}

// The codes the socket wrapper records (the E of "socket last error: E"):
// the guide's tables headed "Код сокета" show each of them once, and no other.
TEST(Guide, SocketCodeTablesShowEveryWrapperCodeOnce) {
    Guide guide;
    const auto tables = tablesHeaded(guide, [](const std::vector<std::string>& head) {
        return !head.empty() && head[0] == "Код сокета";
    });
    ASSERT_GE(tables.size(), 1u) << "the guide has no table headed \"| Код сокета |\"";

    std::map<int, int> shown;
    for (const auto& table : tables) {
        for (const std::vector<std::string>& row : table) {
            ASSERT_GE(row.size(), 2u);
            std::string cell = row[0];
            cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
            std::size_t used = 0;
            int code = 0;
            try {
                code = std::stoi(cell, &used);
            } catch (const std::exception&) {
            }
            ASSERT_TRUE(used == cell.size() && code < 0)
                << "not a socket code: \"" << row[0] << "\"";
            ++shown[code];
        }
    }
    const std::set<int> wrapper(std::begin(sockerr::kAllErrorCodes),
                                std::end(sockerr::kAllErrorCodes));
    for (int code : wrapper) {
        EXPECT_EQ(shown[code], 1) << "the wrapper's code " << code << " is shown " << shown[code]
                                  << " times";
    }
    for (const auto& [code, times] : shown) {
        EXPECT_EQ(wrapper.count(code), 1u)
            << "the guide shows the code " << code << ", which the wrapper does not record";
    }
}

// The figures the guide must mark, of those the code holds (DocFigures.h).
const std::set<std::string> kGuideFigures = {
    "adb-start-server",   "adb-forward",   "adb-ended-wait", "usb-open",
    "keep-idle",          "keep-interval", "keep-probes",    "unacknowledged",
    "silence",            "vanished",      "doctor-port",    "doctor-adb-start-server",
    "doctor-adb",         "doctor-call",   "keep-alive-ceiling"};

TEST(Guide, MarkedFiguresAreTheCodes) {
    Guide guide;
    const std::map<std::string, long long> expected = kvtest::codeFigures();
    std::set<std::string> seen;
    for (std::size_t i = 0; i < guide.lines.size(); ++i) {
        const std::string& line = guide.lines[i];
        long unmarked = 0;
        for (const kvtest::MarkedFigure& figure : kvtest::markedFigures(line, &unmarked)) {
            auto known = expected.find(figure.name);
            if (known == expected.end()) {
                ADD_FAILURE() << "line " << i + 1 << ": no figure " << figure.name << " in the code";
                continue;
            }
            seen.insert(figure.name);
            EXPECT_EQ(figure.value, known->second)
                << "line " << i + 1 << ": the guide says " << figure.shown << " for "
                << figure.name << ", the code " << known->second;
        }
        EXPECT_EQ(unmarked, 0) << "line " << i + 1 << ": a figure marker follows no number: "
                               << line;
    }
    for (const std::string& name : kGuideFigures) {
        EXPECT_EQ(seen.count(name), 1u) << "the guide marks no figure " << name << " ("
                                        << expected.at(name) << " in the code)";
    }
}

// Every Russian text the project shows a person speaks the integrator's
// words (docs/ru/terms.md): the guide, read as running text so that a phrase
// broken over two lines still counts, and every Russian string of the
// tools' and the library's code, Windows' own advice among them.
TEST(Guide, EveryRussianTextUsesTheIntegratorsTerms) {
    const std::vector<kvtest::TermVariant> terms =
        kvtest::russianTerms(kvtest::termsList(KV_SOURCE_ROOT));
    ASSERT_GE(terms.size(), 30u) << "the terms list's table was not read";

    Guide guide;
    std::string running;
    std::vector<std::pair<std::size_t, std::size_t>> lineStarts;  // offset, line
    for (std::size_t i = 0; i < guide.lines.size(); ++i) {
        lineStarts.emplace_back(running.size(), i + 1);
        running += trim(guide.lines[i]) + " ";
    }
    const std::string lower = kvtest::lowerRussian(running);
    for (const kvtest::TermVariant& term : terms) {
        for (std::sregex_iterator match(lower.begin(), lower.end(), term.pattern), none;
             match != none; ++match) {
            const auto at = static_cast<std::size_t>(match->position());
            const auto line = std::prev(std::upper_bound(
                lineStarts.begin(), lineStarts.end(), std::make_pair(at, ~std::size_t{0})));
            ADD_FAILURE() << "guide, line " << line->second << ": «" << match->str()
                          << "»; the terms list says write «" << term.term << "»";
        }
    }

    std::size_t texts = 0;
    for (const char* folder : {"tools", "addin"}) {
        for (const kvtest::RussianText& text : kvtest::russianLiterals(KV_SOURCE_ROOT, folder)) {
            ++texts;
            for (const std::string& broken : kvtest::termsBroken(terms, text.text)) {
                ADD_FAILURE() << text.where << ": " << broken << "\n" << text.text;
            }
        }
    }
    // Doctor's table alone holds more than a hundred.
    EXPECT_GE(texts, 100u) << "the Russian texts of the code were not found";
}

// The list's patterns find what they stand for, in any case and across
// endings, and nothing that merely looks like it.
TEST(Guide, TermsPatternsMatchTheirVariantsOnly) {
    const std::vector<kvtest::TermVariant> terms =
        kvtest::russianTerms(kvtest::termsList(KV_SOURCE_ROOT));
    struct Case {
        std::string text;
        bool broken;
    };
    const std::vector<Case> cases = {
        {"Файл дня принадлежит root", true},
        {"удалите файла дня", true},
        {"общий файл журнала за день", false},
        {"ТСД присылает сигналы «занят»", true},
        {"ТСД присылает сообщения «занят»", false},
        {"Подключить вернул «Истина» за 0,3 мс", true},
        {"Метод «Подключить» вернул Истину за 0,3 мс", false},
        {"Метод «ТестУстройства» вернул Ложь через 3 с", true},
        {"Метод «ТестУстройства» вернул Ложь за 3 с", false},
        {"ответил doctor и замолчал", true},
        {"ждал бы до предела системы", true},
        {"разорвала соединение по своему пределу", true},
        {"doctor определяет адрес", false},
        {"ответил на проверку doctor", false},
        {"В ПАРАМЕТРАХ РАЗРАБОТЧИКА", true},
        {"перезапустите платформу", true},
        {"перезапустите клиент платформы", false},
        {"Wi-Fi", false},
        {"WiFi", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!kvtest::termsBroken(terms, c.text).empty(), c.broken) << c.text;
    }
    EXPECT_EQ(kvtest::lowerRussian("ЁЖИК Ёлка АЯ"), "ёжик ёлка ая");
}

}  // namespace
