// The host-text reading of a dotted IPv4 address (readDottedAddress) against
// a model of its rules, and against inet_pton for texts in the plain form.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SockBase.h"

namespace {

// Returns false when the text must go to the resolver.
bool reference(const char* text, std::uint32_t* address) {
    if (*text == '\0') {
        *address = 0;
        return true;
    }
    const char* dots[3];
    int found = 0;
    const char* from = text;
    for (const char* p = text; *p != '\0' && found < 3; ++p) {
        if (*p != '.') continue;
        if (p - from > 3) return false;
        dots[found++] = p;
        from = p + 1;
    }
    if (found < 3) {
        return false;
    }
    const long first = std::strtol(text, nullptr, 10);
    if (first < 1 || first > 255) return false;
    std::uint32_t value = static_cast<std::uint32_t>(first);
    for (const char* dot : dots) {
        const long octet = std::strtol(dot + 1, nullptr, 10);
        if (octet < 0 || octet > 255) return false;
        value = (value << 8) | static_cast<std::uint32_t>(octet);
    }
    *address = htonl(value);
    return true;
}

// Four decimal numbers of one to three digits joined by dots, nothing else.
bool plainForm(const char* text) {
    int numbers = 0;
    const char* p = text;
    for (;;) {
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3) return false;
        ++numbers;
        if (numbers == 4) return *p == '\0';
        if (*p++ != '.') return false;
    }
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0) std::memcpy(text.get(), data, size);
    text[size] = '\0';

    std::uint32_t got = 0xDEADBEEF;
    const bool ok = readDottedAddress(text.get(), &got);
    std::uint32_t want = 0xDEADBEEF;
    const bool wanted = reference(text.get(), &want);
    check(ok == wanted);
    if (ok) check(got == want);

    if (plainForm(text.get())) {
        in_addr parsed{};
        // inet_pton takes no leading zeros beyond the value and no octet above 255.
        if (inet_pton(AF_INET, text.get(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) != 0) {
            check(ok && got == parsed.s_addr);
        }
    }
    check(!readDottedAddress(text.get(), nullptr));
    return 0;
}
