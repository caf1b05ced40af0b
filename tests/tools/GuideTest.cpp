// The Russian guide (docs/ru/README.md) held against what it describes: its
// table of error codes is the driver's own, code for code and message for
// message, every kvhost and kvterm command line it shows is one the tool
// accepts, and the reports it shows are whole doctor reports.

#include "ChildProcess.h"
#include "TerminalFixture.h"
#include "Texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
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

// The rows under every table headed "Код | Сообщение | ...".
std::vector<std::vector<std::vector<std::string>>> errorTables(const Guide& guide) {
    std::vector<std::vector<std::vector<std::string>>> tables;
    for (std::size_t i = 0; i < guide.lines.size(); ++i) {
        std::vector<std::string> head = cells(guide.lines[i]);
        if (head.size() < 2 || head[0] != "Код" || head[1] != "Сообщение") continue;
        tables.emplace_back();
        // Past the header and its rule, the rows run to the first other line.
        for (i += 2; i < guide.lines.size() && !cells(guide.lines[i]).empty(); ++i) {
            tables.back().push_back(cells(guide.lines[i]));
        }
    }
    return tables;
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

// The reports between the markers are whole doctor reports, as
// scripts/guide-reports.sh writes them: a heading, one line per check, the
// verdict.
TEST(Guide, ReportsAreWholeDoctorReports) {
    Guide guide;
    const std::vector<std::string> reports = {"doctor:ok", "doctor:usb", "doctor:no-answer",
                                              "doctor:refused"};
    for (const std::string& name : reports) {
        std::vector<std::string> block;
        bool inside = false;
        bool closed = false;
        for (const std::string& line : guide.lines) {
            if (line == "<!-- " + name + " -->") {
                inside = true;
            } else if (line == "<!-- /" + name + " -->") {
                closed = inside;
                break;
            } else if (inside && !startsWith(line, "```")) {
                block.push_back(line);
            }
        }
        ASSERT_TRUE(closed) << name << ": markers missing";
        ASSERT_GE(block.size(), 4u) << name << ": run scripts/guide-reports.sh";
        EXPECT_TRUE(startsWith(block.front(), "kvhost doctor: address ")) << name;
        EXPECT_TRUE(startsWith(block[1], "library      ok")) << name;
        const std::string& verdict = block.back();
        EXPECT_TRUE(verdict == "All checks passed." ||
                    verdict.find(" failed, ") != std::string::npos)
            << name << ": " << verdict;
    }
}

}  // namespace
