// Shared pieces of kvbench: clocks and medians, the result table, a terminal
// peer in a process of its own, and a host memory manager that hands out
// plain malloc blocks the way a real host does (no fill, no bookkeeping).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

double nowSeconds();
double median(std::vector<double> values);
// The value below which a share `q` (0 to 1) of the values lie.
double quantile(std::vector<double> values, double q);

// A block from mmap with transparent huge pages asked for: the cheapest fresh
// memory this machine offers, used for the floors so that they are floors.
unsigned char* mapFresh(std::size_t size);
void unmapFresh(unsigned char* data, std::size_t size);

// The process's resident set and its peak, in bytes; resetPeak makes the peak
// start again from the current resident set (false when the kernel refuses).
std::size_t residentBytes();
std::size_t peakResidentBytes();
bool resetPeak();

struct Row {
    std::string what;
    std::string measured;
    std::string goal;  // empty: for information only
    bool met = true;
};

class Table {
public:
    void section(const std::string& title);
    void info(const std::string& what, const std::string& measured);
    void goal(const std::string& what, const std::string& measured, const std::string& goal,
              bool met);
    void print() const;
    bool allMet() const;

private:
    std::vector<Row> rows_;
};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// The table texts of the benchmark: `bytes` of UTF-8 made of whole records.
std::string asciiTable(std::size_t bytes);
std::string cyrillicTable(std::size_t bytes);

// A terminal in a forked child, listening on ADDRESS:9004 before the
// constructor returns. It serves one connection after another:
//   0x80 with payload "Default"  -> 0x80 and the document given here
//   0x10..0x13                   -> payload read and dropped, the same code back
//   anything else                -> the same code back with no payload
// The document is built inside the child, so its pages never count against
// the benchmark process.
class PeerProcess {
public:
    PeerProcess(const std::string& address, std::size_t documentBytes);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    std::string address_;
    pid_t pid_ = -1;
    int stopWrite_ = -1;
};

// Keeps the calling thread and process `other` on the CPU the thread runs on
// while it lives. A round trip between two processes on loopback then always
// wakes the other end on the same CPU; across CPUs it costs 5 us or 70 us by
// whether the other CPU is busy or asleep (a virtual CPU's halt), a mode that
// can last seconds and differ between two calls in a row.
class SharedCpu {
public:
    explicit SharedCpu(pid_t other);
    ~SharedCpu();
    SharedCpu(const SharedCpu&) = delete;
    SharedCpu& operator=(const SharedCpu&) = delete;
    // The CPU, or -1 when the system refused (the ends then run where they may).
    int cpu() const { return cpu_; }

private:
    pid_t other_;
    int cpu_ = -1;
    std::vector<unsigned char> selfBefore_, otherBefore_;
};

// A client socket to ADDRESS:9004 with TCP_NODELAY, for the raw baselines.
int connectRaw(const std::string& address);
bool writeAll(int fd, const void* data, std::size_t size);
bool readAll(int fd, void* data, std::size_t size);

// The host's memory manager as the component sees it: a table whose third
// entry allocates. Blocks come from malloc untouched and are freed by
// releaseAll (the host's business, outside any timing).
class PlainMemoryManager {
public:
    PlainMemoryManager();
    ~PlainMemoryManager();
    PlainMemoryManager(const PlainMemoryManager&) = delete;
    PlainMemoryManager& operator=(const PlainMemoryManager&) = delete;
    void* object() { return &self_; }
    void releaseAll();

private:
    static bool allocate(void* self, void** block, unsigned long size);
    struct Self {
        void* const* table;
        PlainMemoryManager* owner;
    } self_;
    std::vector<void*> blocks_;
};

}  // namespace bench
