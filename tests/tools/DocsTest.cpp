// The English documents (README.md and docs/*.md) held against the code they
// describe, as the guide's test holds the guide: every figure they mark is
// the code's (DocFigures.h); every file they name exists and every name of
// code they quote is in the tree; the lists they take from the release
// checks' scripts are those scripts' own; the table of methods in
// docs/methods.md is the driver's method table; and the README stays a door.

#include "DocFigures.h"
#include "TerminalFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = KV_SOURCE_ROOT;

struct Document {
    std::string name;  // relative to the root
    std::vector<std::string> lines;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// README.md and docs/*.md: the guide (docs/ru/) has a test of its own.
std::vector<Document> englishDocuments() {
    std::vector<Document> documents = {{"README.md", linesOf(kvtest::readFile(kRoot / "README.md"))}};
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(kRoot / "docs")) {
        if (entry.is_regular_file() && entry.path().extension() == ".md") found.insert(entry.path());
    }
    for (const fs::path& path : found) {
        documents.push_back({"docs/" + path.filename().string(), linesOf(kvtest::readFile(path))});
    }
    return documents;
}

// The inline code spans of the prose, fenced blocks left out.
struct Span {
    std::string text;
    std::size_t line;
};

std::vector<Span> codeSpans(const Document& document) {
    std::vector<Span> spans;
    bool fenced = false;
    for (std::size_t i = 0; i < document.lines.size(); ++i) {
        const std::string& line = document.lines[i];
        if (line.find("```") != std::string::npos && line.find_first_not_of(" ") == line.find("```")) {
            fenced = !fenced;
            continue;
        }
        if (fenced) continue;
        for (std::size_t open = line.find('`'); open != std::string::npos;) {
            const std::size_t close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            spans.push_back({line.substr(open + 1, close - open - 1), i + 1});
            open = line.find('`', close + 1);
        }
    }
    return spans;
}

TEST(Docs, MarkedFiguresAreTheCodes) {
    const std::map<std::string, long long> expected = kvtest::codeFigures();
    std::size_t marks = 0;
    for (const Document& document : englishDocuments()) {
        for (std::size_t i = 0; i < document.lines.size(); ++i) {
            long unmarked = 0;
            for (const kvtest::MarkedFigure& figure :
                 kvtest::markedFigures(document.lines[i], &unmarked)) {
                ++marks;
                auto known = expected.find(figure.name);
                if (known == expected.end()) {
                    ADD_FAILURE() << document.name << ":" << i + 1 << ": no figure "
                                  << figure.name << " in the code (tests/tools/DocFigures.h)";
                    continue;
                }
                EXPECT_EQ(figure.value, known->second)
                    << document.name << ":" << i + 1 << ": the text says " << figure.shown
                    << " for " << figure.name << ", the code " << known->second;
            }
            EXPECT_EQ(unmarked, 0) << document.name << ":" << i + 1
                                   << ": a figure marker follows no number";
        }
    }
    // The documents mark their figures; none found means the reading broke.
    EXPECT_GE(marks, 30u);
}

// The folders of the tree that a document's path may start with.
const std::regex kTreePath(
    "(addin|net|utils|tools|tests|test|scripts|cmake|docs|fuzz|bench|\\.ci)/[A-Za-z0-9_./-]*");
const std::regex kSourceFile("[A-Za-z0-9_.-]+\\.(h|cpp|sh|py|cmake|def|in)");

// Every file of the tree by its name, for a file named without its folder.
std::set<std::string> fileNamesOfTheTree() {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name == ".git" || name.rfind("build", 0) == 0 || name == "dist")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) names.insert(name);
    }
    return names;
}

TEST(Docs, NamedFilesExist) {
    const std::set<std::string> names = fileNamesOfTheTree();
    std::size_t checked = 0;
    for (const Document& document : englishDocuments()) {
        for (const Span& span : codeSpans(document)) {
            const std::string& text = span.text;
            if (std::regex_match(text, kTreePath)) {
                ++checked;
                EXPECT_TRUE(fs::exists(kRoot / text))
                    << document.name << ":" << span.line << ": no " << text << " in the tree";
            } else if (std::regex_match(text, kSourceFile)) {
                ++checked;
                EXPECT_EQ(names.count(text), 1u)
                    << document.name << ":" << span.line << ": no file " << text << " in the tree";
            }
        }
    }
    EXPECT_GE(checked, 50u);
}

// Every word of the code, scripts and build files: a name a document quotes
// must be one of them.
std::set<std::string> wordsOfTheCode() {
    static const std::set<std::string> kExtensions = {".h",  ".cpp", ".sh",  ".py", ".cmake",
                                                      ".in", ".def", ".txt", ""};
    static const std::regex word("[A-Za-z_][A-Za-z0-9_]*");
    std::set<std::string> words;
    for (const char* folder : {"addin", "net", "utils", "tools", "tests", "test", "scripts", "cmake",
                               "fuzz", "bench", ".ci"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kRoot / folder)) {
            if (!entry.is_regular_file() || kExtensions.count(entry.path().extension().string()) == 0)
                continue;
            const std::string text = kvtest::readFile(entry.path());
            for (auto m = std::sregex_iterator(text.begin(), text.end(), word);
                 m != std::sregex_iterator(); ++m) {
                words.insert(m->str());
            }
        }
    }
    for (const char* file : {"CMakeLists.txt", ".clang-format"}) {
        const std::string text = kvtest::readFile(kRoot / file);
        for (auto m = std::sregex_iterator(text.begin(), text.end(), word);
             m != std::sregex_iterator(); ++m) {
            words.insert(m->str());
        }
    }
    return words;
}

TEST(Docs, QuotedNamesOfCodeAreInTheTree) {
    // A name of code: a C++ name, qualified or called, or one with an
    // underscore or a capital after its start (a function, a constant, an
    // option, a variable of the environment).
    static const std::regex name("[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_~][A-Za-z0-9_]*)*(\\(\\))?");
    static const std::regex codeLike(".*(::|\\(\\)|_|[a-z][A-Z]).*");
    const std::set<std::string> words = wordsOfTheCode();
    std::size_t checked = 0;
    for (const Document& document : englishDocuments()) {
        for (const Span& span : codeSpans(document)) {
            if (!std::regex_match(span.text, name) || !std::regex_match(span.text, codeLike))
                continue;
            std::string text = span.text;
            if (text.size() > 2 && text.compare(text.size() - 2, 2, "()") == 0)
                text.resize(text.size() - 2);
            std::vector<std::string> parts;
            for (std::size_t start = 0;;) {
                const std::size_t colons = text.find("::", start);
                parts.push_back(text.substr(start, colons - start));
                if (colons == std::string::npos) break;
                start = colons + 2;
            }
            for (const std::string& part : parts) {
                if (part == "std") continue;
                ++checked;
                EXPECT_EQ(words.count(part), 1u) << document.name << ":" << span.line << ": "
                                                 << part << " is nowhere in the code";
            }
        }
    }
    EXPECT_GE(checked, 100u);
}

// `NAME=(a b c)` in a script: the list it checks against.
std::vector<std::string> scriptArray(const fs::path& script, const std::string& array) {
    const std::regex assignment("^" + array + "=\\(([^)]*)\\)");
    std::smatch match;
    for (const std::string& line : linesOf(kvtest::readFile(script))) {
        if (std::regex_search(line, match, assignment)) {
            std::istringstream items(match[1].str());
            std::vector<std::string> out;
            for (std::string item; items >> item;) out.push_back(item);
            return out;
        }
    }
    return {};
}

// "<!-- from:SCRIPT:ARRAY -->" ... "<!-- /from -->": the names quoted between
// the two markers are the script's list, no more and no fewer.
TEST(Docs, ListsTakenFromTheScriptsAreTheScriptsOwn) {
    static const std::regex open("<!-- from:([^: ]+):([A-Z_]+) -->");
    static const std::regex quoted("`([^`]+)`");
    std::size_t lists = 0;
    for (const Document& document : englishDocuments()) {
        std::string text;
        for (const std::string& line : document.lines) text += line + "\n";
        for (auto m = std::sregex_iterator(text.begin(), text.end(), open);
             m != std::sregex_iterator(); ++m) {
            ++lists;
            const std::string script = (*m)[1], array = (*m)[2];
            const std::size_t start = m->position() + m->length();
            const std::size_t end = text.find("<!-- /from -->", start);
            ASSERT_NE(end, std::string::npos) << document.name << ": " << m->str() << " unclosed";
            const std::string between = text.substr(start, end - start);
            std::set<std::string> shown;
            for (auto q = std::sregex_iterator(between.begin(), between.end(), quoted);
                 q != std::sregex_iterator(); ++q) {
                shown.insert((*q)[1]);
            }
            const std::vector<std::string> list = scriptArray(kRoot / script, array);
            ASSERT_FALSE(list.empty()) << document.name << ": " << script << " has no " << array;
            EXPECT_EQ(shown, std::set<std::string>(list.begin(), list.end()))
                << document.name << ": the list marked " << m->str() << " is not " << script
                << "'s " << array;
        }
    }
    EXPECT_GE(lists, 3u);
}

// The scripts that check the DLLs and the tools' programs allow the same
// imports: the documents say one list for both.
TEST(Docs, TheReleaseChecksAllowTheSameImports) {
    const std::vector<std::string> dll =
        scriptArray(kRoot / "tests/windows/check-dll.sh", "ALLOWED_IMPORTS");
    const std::vector<std::string> tools =
        scriptArray(kRoot / "scripts/check-tools-zip.sh", "WINDOWS_IMPORTS");
    EXPECT_FALSE(dll.empty());
    EXPECT_EQ(std::set<std::string>(dll.begin(), dll.end()),
              std::set<std::string>(tools.begin(), tools.end()));
}

// docs/methods.md's table "| # | English | Russian | Parameters | ..." is the
// driver's method table, row for row.
TEST(Docs, MethodReferenceIsTheDriversTable) {
    const std::vector<std::string> lines = linesOf(kvtest::readFile(kRoot / "docs/methods.md"));
    auto cells = [](const std::string& row) {
        std::vector<std::string> out;
        std::size_t start = row.find('|');
        if (start == std::string::npos) return out;
        for (std::size_t bar = row.find('|', start + 1); bar != std::string::npos;
             start = bar, bar = row.find('|', start + 1)) {
            std::string cell = row.substr(start + 1, bar - start - 1);
            cell.erase(0, cell.find_first_not_of(" `"));
            cell.erase(cell.find_last_not_of(" `") + 1);
            out.push_back(cell);
        }
        return out;
    };
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> head = cells(lines[i]);
        if (head.size() < 4 || head[0] != "#" || head[1] != "English" || head[2] != "Russian" ||
            head[3] != "Parameters")
            continue;
        for (i += 2; i < lines.size() && !cells(lines[i]).empty(); ++i) rows.push_back(cells(lines[i]));
        break;
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(texts::kMethodCount))
        << "docs/methods.md needs one table headed \"| # | English | Russian | Parameters |\" "
           "with a row per method";
    for (int i = 0; i < texts::kMethodCount; ++i) {
        const std::vector<std::string>& row = rows[static_cast<std::size_t>(i)];
        ASSERT_GE(row.size(), 4u);
        EXPECT_EQ(row[0], std::to_string(i)) << "row " << i;
        EXPECT_EQ(row[1], texts::EN_NAMES[i]) << "row " << i;
        EXPECT_EQ(row[2], texts::RU_NAMES[i]) << "row " << i;
        EXPECT_EQ(row[3], std::to_string(texts::N_PARAMS[i])) << "row " << i << ", " << row[1];
    }
}

TEST(Docs, TheReadmeStaysADoor) {
    EXPECT_LE(linesOf(kvtest::readFile(kRoot / "README.md")).size(), 250u);
}

}  // namespace
