// The soak's model of a host: one component object that runs a host's round of
// calls against its own kvterm --chaos and checks every outcome against the
// fault that kvterm reports for the request.
#pragma once

#include "AddinComponent.h"
#include "KvtermLines.h"
#include "KvtermProcess.h"
#include "SplitMix64.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvsoak {

struct SoakSettings {
    long exchanges = 5000;  // per object
    int objects = 1;
    std::string address = "127.0.4.1";
    std::uint64_t seed = 4242;
    std::string rate = "0.3";  // as kvterm's --chaos takes it
    double rssLimitMiB = 1.0;
    std::size_t heapLimitPerExchange = 8;  // bytes, on top of a fixed slack
    std::size_t leakPerExchange = 0;
    long deadlineSeconds = 0;  // for the whole run; 0: none
    std::string library;
    std::string kvterm;
};

struct Tally {
    long exchanges = 0;  // requests kvterm saw
    long exchangesAtWarmUp = 0;
    long exchangesAtLateCheck = 0;
    long downloadRequests = 0;  // requests kvterm saw for a download, whatever their outcome
    long driverCalls = 0;
    long withoutLink = 0;
    long connections = 0;
    long uploadsCompleted = 0;
    long downloads = 0;
    long wrong = 0;
    std::array<long, kvlines::kFaultKindCount> faults{};  // by kvlines::FaultKind

    long faultCount() const;
    void add(const Tally& other);
};

// What kvterm says it did, one line at a time.
struct KvtermEvent {
    kvlines::LineKind kind = kvlines::LineKind::Other;
    std::string line;
    std::optional<kvlines::RequestLine> request;
};

// A table to upload, in the text the terminal must end up with and in the
// UTF-16 form the host hands over.
struct SoakTable {
    std::string utf8;
    std::u16string utf16;
};

class SoakObject {
public:
    SoakObject(int index, const SoakSettings& settings, const std::filesystem::path& folder);
    ~SoakObject();
    SoakObject(const SoakObject&) = delete;
    SoakObject& operator=(const SoakObject&) = delete;

    const Tally& tally() const { return tally_; }
    const std::string& address() const { return address_; }
    std::string chaos() const;
    pid_t kvtermPid() const { return kvterm_->pid(); }
    // Where the object's thread is, for a watchdog on another thread: the
    // driver call under way and for how long, or that none is.
    std::string whereNow() const;
    // How long the driver call under way has run, 0 when none is.
    double secondsInCall() const;

    // The first fifth of the exchanges, which bring the library's buffers and
    // the allocator's pools to their working size. `progress` counts the
    // exchanges of all objects together. Both leave the link closed.
    void warmUp(std::atomic<long>& progress);
    // On to three fifths of the exchanges, where the heap is measured the
    // last time before the end.
    void runToLateCheck(std::atomic<long>& progress);
    // The rest of the exchanges.
    void finish(std::atomic<long>& progress);

private:
    // Runs rounds until `exchanges` requests went out, then closes the link.
    void runUntil(long exchanges, std::atomic<long>& progress);
    [[noreturn]] void broken(const std::string& what);
    kvhost::CallOutcome call(kvhost::Method method, std::vector<kvhost::Variant>& params);
    bool resultOf(const kvhost::CallOutcome& outcome, const char* label);
    void wrong(const std::string& what);
    void resynchronise();
    void close();
    std::optional<KvtermEvent> nextEvent();
    bool expectEvent(kvlines::LineKind kind, const std::string& after);
    std::pair<long, std::string> lastError();
    void expectFailure(const std::string& label, long code);
    void setAddress();
    bool open();
    void probeWithoutLink();
    std::optional<KvtermEvent> checkExchange(const std::string& label, std::uint8_t command,
                                             bool result, bool closesAnyway = false);
    bool upload();
    bool uploadTable(const SoakTable& table, std::size_t packetCount);
    void checkTerminalTable(const std::string& label, const std::string* applied);
    bool download(bool extended);
    bool clear();
    bool deviceTest();
    void leakOnPurpose();

    int index_;
    const SoakSettings& settings_;
    std::string address_;
    std::filesystem::path dataDir_;
    kvtools::SplitMix64 random_;
    std::string document_;
    std::vector<SoakTable> tables_;
    std::unique_ptr<KvtermProcess> kvterm_;
    std::unique_ptr<kvhost::AddinComponent> component_;
    bool linkOpen_ = false;
    bool uploadStarted_ = false;
    std::string terminalTable_;
    Tally tally_;
    void* leaked_ = nullptr;  // --leak-per-exchange: a chain of blocks, never freed while running
    // What whereNow() reads from another thread.
    std::atomic<const char*> callUnderWay_{nullptr};
    std::atomic<std::int64_t> callStartedNs_{0};
    std::atomic<long> exchangesSeen_{0};
};

}  // namespace kvsoak
