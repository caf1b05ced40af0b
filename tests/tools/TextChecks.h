// Checks on a program's printed report.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtest {

// `lines` must appear in `text` in this order.
inline void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const std::string& line : lines) {
        std::size_t at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nin:\n"
                                         << text;
        from = at + line.size();
    }
}

inline std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

}  // namespace kvtest
