/*
 * Helpers shared by the kvbench measurements: a monotonic clock, medians and interpolated
 * quantiles over round times, fresh mmap memory, and resident-set readings from /proc/self/status.
 * It also provides a row table printed at the end and the generated ASCII and Cyrillic record
 * texts. PeerProcess forks a child that listens on port 9004 before the constructor returns, and
 * serves framed requests on its own threads until the parent closes a pipe. SharedCpu pins the
 * caller and that child to one CPU for its lifetime and restores both masks afterwards.
 * connectRaw, writeAll and readAll are the client side; PlainMemoryManager gives a component a
 * function table whose allocate records each malloc block for releaseAll.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Protocol.h"

namespace bench {

// CLOCK_MONOTONIC does not jump when the wall clock is set, so differences between two calls are
// durations.
double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes its argument by value, so sorting leaves the caller's order alone. For example, {3,1,2,4}
// gives (2+3)/2 = 2.5, and an empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Linear interpolation between the two neighbouring sorted values. For example, with 5 values and
// q = 0.9: at = 3.6, so the result is v[3]*0.4 + v[4]*0.6. With q = 1, at is 4 and below+1 reaches
// the size, so the last value is returned.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(at);
    if (below + 1 >= values.size()) return values.back();
    const double part = at - static_cast<double>(below);
    return values[below] * (1 - part) + values[below + 1] * part;
}

// The MADV_HUGEPAGE result is ignored, so huge pages are only requested; failure of mmap itself
// throws.
unsigned char* mapFresh(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    ::madvise(p, size, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(p);
}

void unmapFresh(unsigned char* data, std::size_t size) {
    ::munmap(data, size);
}

namespace {

// A line such as "VmRSS:  1234 kB" yields 1234 * 1024. strtoull skips the spaces and stops at "
// kB". An unreadable file or a missing field gives 0.
std::size_t statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, n, name) == 0)
            return std::strtoull(line.c_str() + n, nullptr, 10) * 1024;
    }
    return 0;
}

}  // namespace

std::size_t residentBytes() {
    return statusField("VmRSS:");
}
std::size_t peakResidentBytes() {
    return statusField("VmHWM:");
}

// Returns false if the file cannot be opened or the single byte is not written.
bool resetPeak() {
    // "5" resets VmHWM to the current resident set (Linux 4.0 and later).
    int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

std::string format(const char* pattern, ...) {
    char buffer[256];
    va_list args;
    va_start(args, pattern);
    // Output longer than 255 characters is cut off by vsnprintf, which still ends the buffer with
    // a NUL.
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

void Table::section(const std::string& title) {
    // print recognises the "# " prefix, so any row whose text starts with "# " prints as a
    // heading.
    rows_.push_back({"# " + title, "", "", true});
}

void Table::info(const std::string& what, const std::string& measured) {
    rows_.push_back({what, measured, "", true});
}

void Table::goal(const std::string& what, const std::string& measured, const std::string& goal,
                 bool met) {
    rows_.push_back({what, measured, goal, met});
}

void Table::print() const {
    std::printf("\n%-58s %16s %16s  %s\n", "measurement", "measured", "goal", "status");
    std::printf("%s\n", std::string(100, '-').c_str());
    for (const Row& row : rows_) {
        if (row.what.compare(0, 2, "# ") == 0) {
            std::printf("%s\n", row.what.c_str() + 2);
            continue;
        }
        // Rows with no goal print a blank status whatever met holds.
        const char* status = row.goal.empty() ? "" : row.met ? "met" : "NOT MET";
        std::printf("  %-56s %16s %16s  %s\n", row.what.c_str(), row.measured.c_str(),
                    row.goal.c_str(), status);
    }
    std::fflush(stdout);
}

bool Table::allMet() const {
    // Section and info rows carry met = true, so only goal rows can make this false.
    return std::all_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.met; });
}

namespace {

// Appends whole records until the text reaches at least `bytes`, then cuts at the last newline
// before index `bytes`. For example, with bytes = 100 and 40-byte records, three records give 120
// bytes, the newline is found at 79, and 80 bytes remain. A first record longer than `bytes`
// leaves an empty string.
template <class Record>
std::string repeatRecords(std::size_t bytes, Record record) {
    std::string out;
    out.reserve(bytes + 256);
    for (unsigned long i = 0; out.size() < bytes; ++i) out += record(i);
    // Cut at a record boundary at or below `bytes` so that no character is split.
    std::size_t cut = out.rfind('\n', bytes - 1);
    out.resize(cut == std::string::npos ? 0 : cut + 1);
    return out;
}

}  // namespace

std::string asciiTable(std::size_t bytes) {
    return repeatRecords(bytes, [](unsigned long i) {
        // The modulo keeps the counter to at most 11 digits, which %011lu pads, so every barcode
        // is "46" plus 11 digits.
        return format("<Record BarCode=\"46%011lu\" Quantity=\"%lu\"/>\n", i % 100000000000ul,
                      i % 12 + 1);
    });
}

std::string cyrillicTable(std::size_t bytes) {
    static const char* const kNames[] = {
        "Молоко пастеризованное", "Хлеб ржаной нарезной",         "Сыр российский весовой",
        "Яблоки зелёные",         "Масло сливочное крестьянское", "Творог обезжиренный",
    };
    return repeatRecords(bytes, [](unsigned long i) {
        // i % 6 cycles through the six names in turn.
        return format("<Товар Штрихкод=\"46%011lu\" Наименование=\"%s\" Количество=\"%lu\"/>\n",
                      i % 100000000000ul, kNames[i % 6], i % 12 + 1);
    });
}

// ---- sockets

namespace {

// The port is always 9004; only a dotted IPv4 address is accepted, and anything else throws.
sockaddr_in terminalAddress(const std::string& address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9004);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + address);
    }
    return addr;
}

// Turns off Nagle delay so small frames go out at once; a failure is ignored.
void setNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One connection: requests until the client goes away or the parent says stop.
void serveConnection(int fd, const std::string& downloadFrame, std::vector<unsigned char>& sink) {
    // Each request is a 5-byte header: a code byte, then a big-endian payload length. The payload
    // is drained through sink in chunks of at most sink.size(). Only non-upload payloads are kept,
    // and only while under 64 bytes, which is enough to compare with "Default". A closed or failed
    // socket ends the loop.
    for (;;) {
        unsigned char head[5];
        if (!readAll(fd, head, sizeof head)) return;
        std::uint32_t length = protocol::getBigEndian32(head + 1);
        std::string request;
        // The mask 0xFC matches exactly the codes 0x10 to 0x13.
        const bool upload = (head[0] & 0xFC) == 0x10;
        while (length > 0) {
            const std::size_t chunk = std::min<std::size_t>(length, sink.size());
            const ssize_t n = ::recv(fd, sink.data(), chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (!upload && request.size() < 64)
                request.append(reinterpret_cast<char*>(sink.data()), n);
            length -= static_cast<std::uint32_t>(n);
        }
        if (head[0] == 0x80 && request == "Default") {
            if (!writeAll(fd, downloadFrame.data(), downloadFrame.size())) return;
        } else {
            unsigned char reply[5];
            protocol::encodeHeader(head[0], 0, reply);
            if (!writeAll(fd, reply, sizeof reply)) return;
        }
    }
}

// The child builds the framed document once. The header's length excludes its own 5 bytes.
// Detached threads reference frame safely because this function never returns. The stop pipe turns
// readable when the parent closes its end, and then the child leaves with _exit, which skips the
// forked copy's destructors.
[[noreturn]] void runPeer(int listener, int stop, std::size_t documentBytes) {
    std::string frame(5, '\0');
    frame += asciiTable(documentBytes);
    protocol::encodeHeader(0x80, static_cast<std::uint32_t>(frame.size() - 5),
                           reinterpret_cast<unsigned char*>(&frame[0]));
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (fds[1].revents != 0) _exit(0);
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        setNoDelay(fd);
        // The library's connection and a raw baseline's are open at once.
        std::thread([fd, &frame] {
            std::vector<unsigned char> sink(1 << 20);
            serveConnection(fd, frame, sink);
            ::close(fd);
        }).detach();
    }
}

}  // namespace

// The socket is bound and listening before fork, so the parent's later connects queue even if the
// child has not reached poll yet.
PeerProcess::PeerProcess(const std::string& address, std::size_t documentBytes)
    : address_(address) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw std::runtime_error("socket");
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = terminalAddress(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0) {
        ::close(listener);
        throw std::runtime_error("the benchmark peer cannot listen on " + address + ":9004");
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // PR_SET_PDEATHSIG sends the child SIGTERM if the parent dies without closing the pipe.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(pipeFds[1]);
        runPeer(listener, pipeFds[0], documentBytes);
    }
    ::close(listener);
    ::close(pipeFds[0]);
    stopWrite_ = pipeFds[1];
}

namespace {

// An empty mask means the read failed. SharedCpu takes that as a reason not to pin.
std::vector<unsigned char> affinityOf(pid_t pid) {
    std::vector<unsigned char> mask(sizeof(cpu_set_t));
    if (::sched_getaffinity(pid, mask.size(), reinterpret_cast<cpu_set_t*>(mask.data())) != 0)
        mask.clear();
    return mask;
}

}  // namespace

// Pins this thread and `other` to the CPU it is running on now. If pinning `other` fails, this
// thread's old mask is restored. Any failure leaves cpu_ at -1, and the destructor then changes
// nothing.
SharedCpu::SharedCpu(pid_t other) : other_(other) {
    selfBefore_ = affinityOf(0);
    otherBefore_ = affinityOf(other);
    const int cpu = ::sched_getcpu();
    if (selfBefore_.empty() || otherBefore_.empty() || cpu < 0 || cpu >= CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    if (::sched_setaffinity(other, sizeof one, &one) != 0) {
        ::sched_setaffinity(0, selfBefore_.size(),
                            reinterpret_cast<const cpu_set_t*>(selfBefore_.data()));
        return;
    }
    cpu_ = cpu;
}

SharedCpu::~SharedCpu() {
    if (cpu_ < 0) return;
    ::sched_setaffinity(0, selfBefore_.size(),
                        reinterpret_cast<const cpu_set_t*>(selfBefore_.data()));
    ::sched_setaffinity(other_, otherBefore_.size(),
                        reinterpret_cast<const cpu_set_t*>(otherBefore_.data()));
}

// waitpid reaps the child once it sees the closed pipe, retrying when a signal interrupts the
// wait.
PeerProcess::~PeerProcess() {
    // Closing the pipe is the child's signal to leave.
    ::close(stopWrite_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

int connectRaw(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr = terminalAddress(address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to " + address);
    }
    setNoDelay(fd);
    return fd;
}

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. Partial sends and
// EINTR are retried, and a send of 0 or an error returns false.
bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// End of stream returns false even after part of the data has arrived, so callers cannot tell a
// short read from none.
bool readAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- host memory

PlainMemoryManager::PlainMemoryManager() {
    // Slots 0 and 1 are the destructor pair, which a component never calls.
    static void* const table[3] = {nullptr, nullptr, reinterpret_cast<void*>(&allocate)};
    // A component is given object(), the address of self_. It calls table[2] with that pointer,
    // and owner lets the static allocate find this instance.
    self_.table = table;
    self_.owner = this;
}

PlainMemoryManager::~PlainMemoryManager() {
    releaseAll();
}

bool PlainMemoryManager::allocate(void* self, void** block, unsigned long size) {
    PlainMemoryManager* owner = static_cast<Self*>(self)->owner;
    // A request of 0 bytes still gets a distinct 1-byte block. Every block is recorded so
    // releaseAll can free it.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) return false;
    owner->blocks_.push_back(memory);
    *block = memory;
    return true;
}

void PlainMemoryManager::releaseAll() {
    for (void* block : blocks_) std::free(block);
    // Clearing the list makes the destructor's second releaseAll free nothing twice.
    blocks_.clear();
}

}  // namespace bench
