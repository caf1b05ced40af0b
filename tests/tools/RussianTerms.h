// The integrator's words (docs/ru/terms.md): the guide's terms, each with the
// variants no Russian text of the project may use, and where those texts
// are. The guide's test holds the guide and every Russian string of the
// code to them, doctor's tests the reports doctor composes.
#pragma once

#include "TerminalFixture.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

struct TermVariant {
    std::string variant;  // as the list writes it: "файл* дня"
    std::string term;     // what to write instead
    std::regex pattern;   // over lowerRussian() text
};

// `text` with its Latin and Cyrillic capitals made small (UTF-8).
inline std::string lowerRussian(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == 0xD0 && next >= 0x90 && next <= 0x9F) {  // А..П
            out += '\xD0';
            out += static_cast<char>(next + 0x20);
            ++i;
        } else if (c == 0xD0 && next >= 0xA0 && next <= 0xAF) {  // Р..Я
            out += '\xD1';
            out += static_cast<char>(next - 0x20);
            ++i;
        } else if (c == 0xD0 && next == 0x81) {  // Ё
            out += "\xD1\x91";
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A variant's `*` stands for any run of characters but a blank: an ending,
// or one word.
inline std::regex variantPattern(const std::string& variant) {
    std::string pattern;
    for (const char c : lowerRussian(variant)) {
        if (c == '*') {
            pattern += "[^ ]*";
        } else if (std::string("\\^$.|?+()[]{}/-").find(c) != std::string::npos) {
            pattern += '\\';
            pattern += c;
        } else {
            pattern += c;
        }
    }
    return std::regex(pattern);
}

// The rows of the list's table "| Пишем | Не пишем | Почему |": each
// variant in `code` of the middle cell.
inline std::vector<TermVariant> russianTerms(const std::filesystem::path& list) {
    std::vector<TermVariant> terms;
    std::istringstream in(readFile(list));
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| Пишем | Не пишем |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0) continue;
        if (line.empty() || line[0] != '|') break;
        const std::size_t second = line.find('|', 1);
        const std::size_t third = line.find('|', second + 1);
        if (second == std::string::npos || third == std::string::npos) break;
        std::string term = line.substr(1, second - 1);
        term = term.substr(term.find_first_not_of(' '));
        term.erase(term.find_last_not_of(' ') + 1);
        const std::string wrong = line.substr(second + 1, third - second - 1);
        for (std::size_t open = wrong.find('`'); open != std::string::npos;) {
            const std::size_t close = wrong.find('`', open + 1);
            if (close == std::string::npos) break;
            const std::string variant = wrong.substr(open + 1, close - open - 1);
            terms.push_back({variant, term, variantPattern(variant)});
            open = wrong.find('`', close + 1);
        }
    }
    return terms;
}

inline std::filesystem::path termsList(const std::filesystem::path& sourceRoot) {
    return sourceRoot / "docs" / "ru" / "terms.md";
}

// The variants `text` uses instead of the list's terms, as "«variant»: write
// «term»".
inline std::vector<std::string> termsBroken(const std::vector<TermVariant>& terms,
                                            const std::string& text) {
    std::vector<std::string> broken;
    const std::string lower = lowerRussian(text);
    for (const TermVariant& term : terms) {
        if (std::regex_search(lower, term.pattern)) {
            broken.push_back("«" + term.variant + "»: write «" + term.term + "»");
        }
    }
    return broken;
}

inline bool holdsCyrillic(const std::string& text) {
    return text.find('\xD0') != std::string::npos || text.find('\xD1') != std::string::npos;
}

struct RussianText {
    std::string where;  // file:line
    std::string text;
};

// The Russian string literals of the C++ sources under `folder`, those that
// stand next to each other (one text over several lines) joined as the
// compiler joins them.
inline std::vector<RussianText> russianLiterals(const std::filesystem::path& root,
                                                const std::string& folder) {
    std::vector<RussianText> found;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
        const std::string source = readFile(file);
        const std::string name = std::filesystem::relative(file, root).generic_string();
        RussianText current;
        std::size_t end = std::string::npos;  // where the last literal closed
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] == '/' && i + 1 < source.size() && source[i + 1] == '/') {
                i = source.find('\n', i);
                if (i == std::string::npos) break;
                continue;
            }
            if (source[i] == '\'') {
                // A character literal: '"' must not open a string.
                const std::size_t close = source.find('\'', i + (source[i + 1] == '\\' ? 3 : 2));
                if (close != std::string::npos && close - i <= 4) i = close;
                continue;
            }
            if (source[i] != '"') continue;
            std::string literal;
            std::size_t j = i + 1;
            for (; j < source.size() && source[j] != '"'; ++j) {
                if (source[j] == '\\' && j + 1 < source.size()) ++j;
                literal += source[j];
            }
            const bool joined = end != std::string::npos &&
                                source.find_first_not_of(" \t\r\n", end) == i;
            if (!joined) {
                if (holdsCyrillic(current.text)) found.push_back(current);
                const std::size_t line =
                    1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + i, '\n'));
                current = {name + ":" + std::to_string(line), {}};
            }
            current.text += literal;
            end = j + 1;
            i = j;
        }
        if (holdsCyrillic(current.text)) found.push_back(current);
    }
    return found;
}

}  // namespace kvtest
