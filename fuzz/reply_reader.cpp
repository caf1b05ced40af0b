// The reply reader: CAddInNative::sendCommand asks for a download over one
// end of a socket pair and reads whatever the fuzz input holds as the
// terminal's reply, checked against a model of the frame rules.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "AddInNative.h"

namespace {

struct Expected {
    bool result = false;
    std::int32_t lastError = 0;
    bool linkClosed = false;
    std::string payload;
};

std::uint32_t bigEndian(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// Headers until one that is not a keep-alive; an error reply carries a code;
// otherwise the announced payload, which must arrive whole.
Expected model(const std::uint8_t* data, std::size_t size) {
    Expected e;
    std::size_t at = 0;
    for (;;) {
        if (size - at < 5) {
            e.lastError = 2;
            e.linkClosed = true;
            return e;
        }
        const std::uint8_t command = data[at];
        const std::uint32_t length = bigEndian(data + at + 1);
        at += 5;
        if (command == 0x54) continue;
        if (command == 0x08) {
            e.linkClosed = true;
            if (size - at < 4) {
                e.lastError = 2;
                return e;
            }
            // Codes whose sum would wrap are a protocol error.
            const std::uint32_t code = bigEndian(data + at);
            e.lastError = code > 0x7FFFFFFBu ? 7 : static_cast<std::int32_t>(code + 4u);
            return e;
        }
        if (size - at < length) {
            e.lastError = 2;
            e.linkClosed = true;
            return e;
        }
        e.result = command == 0x80;
        if (e.result) {
            e.payload.assign(reinterpret_cast<const char*>(data + at), length);
        } else {
            e.lastError = 7;  // a reply for another command; the link stays
        }
        return e;
    }
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const int terminal = pair[1];

    // The terminal's side: the whole input, then the end of the stream. From
    // a thread, since the component may stop reading before the input ends.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < size) {
            const ssize_t n = ::send(terminal, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(terminal, SHUT_WR);
    });

    Expected expected = model(data, size);
    ByteBuffer out;
    bool result;
    std::int32_t lastError;
    {
        CAddInNative component;
        component.socket.handle = pair[0];
        result =
            component.sendCommand(0x80, reinterpret_cast<const unsigned char*>("Default"), 7, &out);
        lastError = component.lastError;
        // A failed exchange closes the link itself; the destructor closes the
        // rest, which also frees a writer blocked on a full socket.
        check((component.socket.handle == -1) == expected.linkClosed);
    }
    writer.join();

    // The request went out whole and exactly.
    char request[16];
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(terminal, request + got, sizeof request - got, MSG_DONTWAIT);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(terminal);
    check(got == 12 && std::memcmp(request,
                                   "\x80\0\0\0\x07"
                                   "Default",
                                   12) == 0);

    check(result == expected.result);
    check(lastError == expected.lastError);
    if (result) {
        check(out.size() == expected.payload.size());
        check(expected.payload.empty() ||
              std::memcmp(out.data(), expected.payload.data(), expected.payload.size()) == 0);
    }
    return 0;
}
