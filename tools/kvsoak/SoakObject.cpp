/*
 * Drives one component object through the driver library against its own kvterm process and checks
 * each call's outcome against the line kvterm prints for that request. The constructor writes the
 * test document and tables, starts kvterm with this object's chaos seed and rate, loads the
 * library and sets its Address parameter. warmUp, runToLateCheck and finish then call runUntil
 * with rising exchange targets, and each ends with the link closed. Each action calls the driver,
 * and checkExchange reads kvterm's next event to compare the result, the error code and whether
 * the link closed. linkOpen_ models the driver's link, and any disagreement counts as wrong, after
 * which resynchronise realigns both sides.
 */
#include "SoakObject.h"

#include "TerminalProtocol.h"
#include "U16String.h"
#include "UploadPackets.h"

#include "SocketSystem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>

namespace kvsoak {

namespace fs = std::filesystem;
using kvhost::Method;
using kvhost::Variant;
using kvlines::FaultKind;
using kvlines::LineKind;

namespace {

// Driver error codes that the fault table below maps kvterm's injected faults to.
constexpr long kNetworkError = 2;
constexpr long kNoConnection = 3;
constexpr long kProtocolError = 7;

// What the driver's GetLastError says for the codes the soak meets.
const char* expectedMessage(long code) {
    // Codes below 2 give nullptr, so expectFailure checks only the number for them; every code
    // above 7 expects the protocol-error text.
    switch (code) {
        case 2: return "Сетевая ошибка";
        case 3: return "Нет соединения";
        case 4: return "Нет данных";
        case 5: return "Нет документов для выгрузки";
        case 6: return "Не выбран текущий документ на устройстве";
        // A terminal's own codes beyond the driver's table read as a protocol error.
        case 7: return "Ошибка протокола";
        default: return code > 7 ? "Ошибка протокола" : nullptr;
    }
}

// A terminal error code c becomes driver code c + 4 as long as that fits a
// signed 32-bit code; anything larger is reported as a protocol error.
long driverCodeFor(std::uint32_t terminalCode) {
    // Example: terminal code 3 gives driver code 7, 0x7FFFFFFB gives 0x7FFFFFFF (the largest
    // signed 32-bit value), and 0x7FFFFFFC or more gives kProtocolError.
    return terminalCode <= 0x7FFFFFFBu ? static_cast<long>(terminalCode) + 4 : kProtocolError;
}

// The slowest honest reply is a 200 ms delay; this only bounds a hang.
constexpr std::chrono::seconds kLineLimit{10};
// Bound on how long KvtermProcess may take to start.
constexpr std::chrono::seconds kStartLimit{20};

// A file that cannot be opened yields an empty string, because the stream iterator of a failed
// stream is already at its end.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Throws when the write fails, so the constructor stops before kvterm is pointed at a broken
// document.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string addressPlus(const std::string& address, int step) {
    in_addr value{};
    inet_pton(AF_INET, address.c_str(), &value);
    value.s_addr = htonl(ntohl(value.s_addr) + static_cast<std::uint32_t>(step));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

// Texts with Cyrillic letters and characters outside the Basic Multilingual
// Plane, so that packet cuts fall next to multi-byte characters and pairs.
std::string makeTable(int records, int variant) {
    // Example with variant 2 and i 5: BarCode "46" followed by 1000020005, and Quantity (5+2)%9+1
    // = 8. Records whose index is a multiple of 3 get the four-byte UTF-8 sequence, and the others
    // get the guillemet text.
    std::string table = "<Table>\n";
    for (int i = 0; i < records; ++i) {
        table += "<Record BarCode=\"46" + std::to_string(1000000000 + variant * 10000 + i) +
                 "\" Quantity=\"" + std::to_string((i + variant) % 9 + 1) + "\" Name=\"Товар №" +
                 std::to_string(i) + (i % 3 == 0 ? " \xF0\x9F\x93\xA6" : " «Склад»") + "\"/>\n";
    }
    return table + "</Table>\n";
}

// Shared by every object's thread, so that WRONG reports from different threads do not interleave
// on stderr.
std::mutex g_reportMutex;

}  // namespace

// Sum over every fault kind, used for the rate-0 verdict and the report.
long Tally::faultCount() const {
    long count = 0;
    for (long each : faults) count += each;
    return count;
}

// Used by main to total the objects. exchangesAtWarmUp is summed as well, so the total minus it
// gives the exchanges after warm-up across all objects.
void Tally::add(const Tally& other) {
    exchanges += other.exchanges;
    exchangesAtWarmUp += other.exchangesAtWarmUp;
    exchangesAtLateCheck += other.exchangesAtLateCheck;
    downloadRequests += other.downloadRequests;
    driverCalls += other.driverCalls;
    withoutLink += other.withoutLink;
    connections += other.connections;
    uploadsCompleted += other.uploadsCompleted;
    downloads += other.downloads;
    wrong += other.wrong;
    for (std::size_t i = 0; i < faults.size(); ++i) faults[i] += other.faults[i];
}

// The seed mixes the settings seed with the object's index, so each thread's random choices differ
// from the others'.
SoakObject::SoakObject(int index, const SoakSettings& settings, const fs::path& folder)
    : index_(index),
      settings_(settings),
      address_(addressPlus(settings.address, index)),
      dataDir_(folder / "data"),
      random_(settings.seed * 0x2545F4914F6CDD1Dull + 1 + static_cast<std::uint64_t>(index)) {
    // Everything kvterm is given must exist before it starts, and setAddress runs last because it
    // calls into the freshly loaded component.
    fs::create_directories(folder);
    document_ = makeTable(40, 100 + index);
    writeFile(folder / "document.xml", document_);
    // Table sizes of 3 + i*i*12 records give 3, 15, 51, 111, 195 and 303 records, so
    // tables_.back() is the largest.
    for (int i = 0; i < 6; ++i) {
        SoakTable table;
        table.utf8 = makeTable(3 + i * i * 12, i);
        table.utf16 = U16String::fromUtf8(table.utf8.data(), table.utf8.size());
        tables_.push_back(std::move(table));
    }
    // Kept at its largest size from the start, so that the heap after the
    // warm-up already holds it.
    terminalTable_.reserve(tables_.back().utf8.size());
    // kvterm listens on this object's own address and writes its current table under dataDir_,
    // which checkTerminalTable reads back.
    kvterm_ = std::make_unique<KvtermProcess>(
        settings.kvterm,
        std::vector<std::string>{"--listen", address_, "--data-dir", dataDir_.string(),
                                 "--document", (folder / "document.xml").string(), "--chaos",
                                 chaos()},
        kStartLimit);
    component_ = std::make_unique<kvhost::AddinComponent>(settings.library);
    setAddress();
}

// Frees the chain built by leakOnPurpose, reading each block's next pointer from its first bytes
// before freeing it.
SoakObject::~SoakObject() {
    while (leaked_ != nullptr) {
        void* next = nullptr;
        std::memcpy(&next, leaked_, sizeof next);
        std::free(leaked_);
        leaked_ = next;
    }
}

// Example: seed 4242, index 2 and rate "0.3" give "4244:0.3". The rate stays as typed so that
// kvterm gets the same text.
std::string SoakObject::chaos() const {
    return std::to_string(settings_.seed + static_cast<std::uint64_t>(index_)) + ":" +
           settings_.rate;
}

// The upload's exchanges happen outside runUntil, so they are added to progress here by hand.
void SoakObject::warmUp(std::atomic<long>& progress) {
    // An upload first, the largest table in one packet: the library makes
    // the buffer it converts uploads into on the first one and keeps it, and
    // it must exist before the figures after the warm-up are taken.
    if (open()) uploadTable(tables_.back(), 1);
    progress += tally_.exchanges;
    // Warm-up runs to a fifth of the requests, for example 1000 of 5000.
    runUntil(settings_.exchanges / 5, progress);
    tally_.exchangesAtWarmUp = tally_.exchanges;
}

void SoakObject::runToLateCheck(std::atomic<long>& progress) {
    // Three fifths of the requests, for example 3000 of 5000.
    runUntil(settings_.exchanges * 3 / 5, progress);
    tally_.exchangesAtLateCheck = tally_.exchanges;
}

void SoakObject::finish(std::atomic<long>& progress) {
    runUntil(settings_.exchanges, progress);
}

// mustOpen starts true, so the first pass always calls Open, and it is set again after every
// failure or probe. That matches the platform, which opens again after each failure.
void SoakObject::runUntil(long exchanges, std::atomic<long>& progress) {
    bool mustOpen = true;
    // A multi-packet upload adds several exchanges in one pass, so the count can pass the target
    // slightly.
    while (tally_.exchanges < exchanges) {
        long before = tally_.exchanges;
        // Now and then a transfer while the link is down, which must fail
        // without a word on the wire.
        if (!linkOpen_ && random_.below(8) == 0) {
            probeWithoutLink();
            mustOpen = true;
        }
        // When the link is believed up and the last action succeeded, no Open is sent.
        bool linked = (linkOpen_ && !mustOpen) || open();
        if (linked) {
            bool ok = true;
            // The split is uploads 40%, downloads 30% (a third of them extended), clears 15% and
            // DeviceTest 15%.
            std::uint64_t action = random_.below(100);
            if (action < 40) {
                ok = upload();
            } else if (action < 70) {
                ok = download(random_.below(3) == 0);
            } else if (action < 85) {
                ok = clear();
            } else {
                ok = deviceTest();
            }
            mustOpen = !ok;
        }
        // The watchdog in main sees only this running total of requests, and a pass that reaches
        // kvterm with no request adds nothing.
        progress += tally_.exchanges - before;
    }
    // Leaves the link closed, so that the figures taken after the phase find no connection.
    close();
}

// Throws kvhost::HostError, which ends this object's phase. These are conditions after which no
// outcome can be checked.
void SoakObject::broken(const std::string& what) {
    throw kvhost::HostError(what);
}

// Reads only the atomic fields exchangesSeen_, callUnderWay_ and callStartedNs_. The +1 names the
// exchange now in progress rather than the last one counted.
std::string SoakObject::whereNow() const {
    std::string where = "object " + std::to_string(index_ + 1) + " (" + address_ + "), exchange " +
                        std::to_string(exchangesSeen_.load() + 1) + ": ";
    const char* method = callUnderWay_.load();
    if (method == nullptr) return where + "no driver call under way";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", secondsInCall());
    return where + method + " has not returned after " + seconds + " s";
}

// callStartedNs_ holds steady_clock ticks since the clock's epoch, rebuilt here into a time point.
double SoakObject::secondsInCall() const {
    if (callUnderWay_.load() == nullptr) return 0.0;
    auto started = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(callStartedNs_.load()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

kvhost::CallOutcome SoakObject::call(Method method, std::vector<Variant>& params) {
    ++tally_.driverCalls;
    // The start time is stored before the method name, so a reader that sees the name finds this
    // call's start.
    callStartedNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
    callUnderWay_ = kvhost::methodName(method);
    kvhost::CallOutcome outcome = component_->call(method, params);
    callUnderWay_ = nullptr;
    // A false from CallAsFunc means the host interface itself failed, which no injected fault
    // explains.
    if (!outcome.called)
        broken(std::string("CallAsFunc(") + kvhost::methodName(method) + ") returned false");
    return outcome;
}

// Every checked method must return a Bool, and anything else is a broken contract rather than a
// wrong outcome.
bool SoakObject::resultOf(const kvhost::CallOutcome& outcome, const char* label) {
    if (outcome.result.type() != kvhost::kBool) {
        broken(std::string(label) + " returned " + kvhost::describe(outcome.result));
    }
    return outcome.result.boolValue();
}

// The count is per object and needs no lock; only the print shares the global mutex.
void SoakObject::wrong(const std::string& what) {
    ++tally_.wrong;
    std::lock_guard<std::mutex> lock(g_reportMutex);
    std::fprintf(stderr, "kvsoak: object %d (%s), exchange %ld: WRONG: %s\n", index_ + 1,
                 address().c_str(), tally_.exchanges, what.c_str());
}

// After a wrong outcome the model and the driver may disagree about the
// link: close it and let kvterm finish that connection before going on.
void SoakObject::resynchronise() {
    // Lines drained here go through nextLine rather than nextEvent, so requests in them are not
    // counted as exchanges or faults. Draining stops after 500 ms of silence, and the final
    // lastError clears any leftover code, with its result ignored.
    std::vector<Variant> params;
    call(Method::Close, params);
    linkOpen_ = false;
    while (auto line = kvterm_->nextLine(std::chrono::milliseconds(500))) {
    }
    lastError();
}

// Closes the link, so that descriptors and memory can be counted.
void SoakObject::close() {
    // Close is sent even when the link is believed down; a ConnectionClosed line is expected only
    // when the model thought it was open.
    std::vector<Variant> params;
    call(Method::Close, params);
    if (linkOpen_) expectEvent(LineKind::ConnectionClosed, "Close");
    linkOpen_ = false;
}

// Gives nothing when kvterm prints no line within kLineLimit. Each request line counts one
// exchange and its fault, and triggers the deliberate leak when that is configured.
std::optional<KvtermEvent> SoakObject::nextEvent() {
    auto line = kvterm_->nextLine(kLineLimit);
    if (!line) return std::nullopt;
    KvtermEvent event;
    event.line = *line;
    event.request = kvlines::parseRequestLine(*line);
    event.kind = event.request ? LineKind::Request : kvlines::kindOfLine(*line);
    if (event.request) {
        ++tally_.exchanges;
        exchangesSeen_ = tally_.exchanges;
        if (event.request->command == kvproto::kDownload) ++tally_.downloadRequests;
        if (event.request->fault)
            ++tally_.faults[static_cast<std::size_t>(event.request->fault->kind)];
        if (settings_.leakPerExchange > 0) leakOnPurpose();
    }
    return event;
}

// Any kind other than the two connection kinds is described as "a request".
bool SoakObject::expectEvent(LineKind kind, const std::string& after) {
    const char* expected = kind == LineKind::ConnectionFrom     ? "a new connection"
                           : kind == LineKind::ConnectionClosed ? "the connection closed"
                                                                : "a request";
    auto event = nextEvent();
    if (!event) {
        wrong(after + ": kvterm saw nothing, expected " + expected);
        return false;
    }
    if (event->kind != kind) {
        wrong(after + ": expected " + expected + ", kvterm says \"" + event->line + "\"");
        return false;
    }
    return true;
}

// The driver writes the message into params[0], and the code comes back as an Int64 result.
std::pair<long, std::string> SoakObject::lastError() {
    std::vector<Variant> params;
    kvhost::CallOutcome outcome = call(Method::GetLastError, params);
    if (outcome.result.type() != kvhost::kInt64) {
        broken("GetLastError returned " + kvhost::describe(outcome.result));
    }
    return {static_cast<long>(outcome.result.intValue()), kvhost::textOf(params[0])};
}

// A false result: the code it left, its message, and the reset after it.
void SoakObject::expectFailure(const std::string& label, long code) {
    // Example: a hang-up expects code 2 with its message, and the second call must then give 0
    // because GetLastError resets the code.
    auto [got, message] = lastError();
    if (got != code) {
        wrong(label + ": false with code " + std::to_string(got) + " (" + message +
              "), expected code " + std::to_string(code));
    } else if (expectedMessage(code) != nullptr && message != expectedMessage(code)) {
        wrong(label + ": code " + std::to_string(code) + " with message \"" + message + "\"");
    }
    long after = lastError().first;
    if (after != 0)
        wrong(label + ": GetLastError did not reset the code (" + std::to_string(after) + ")");
}

// Failure here is fatal, because without an address every later Open would fail.
void SoakObject::setAddress() {
    U16String name("Address");
    U16String value(address_.c_str());
    std::vector<Variant> params(2);
    params[0].setText(name.c_str(), static_cast<std::uint32_t>(name.size()));
    params[1].setText(value.c_str(), static_cast<std::uint32_t>(value.size()));
    if (!resultOf(call(Method::SetParameter, params), "SetParameter")) {
        broken("SetParameter(Address) failed");
    }
}

bool SoakObject::open() {
    std::vector<Variant> params;
    // kvterm is always listening, so a false Open is both a wrong outcome and the end of this
    // object.
    bool ok = resultOf(call(Method::Open, params), "Open");
    if (!ok) {
        wrong("Open failed with kvterm listening");
        expectFailure("Open", kNoConnection);
        broken("no link to go on with");
    }
    // An Open on a link that is already up makes no new connection, so kvterm prints nothing for
    // it.
    if (!linkOpen_) {
        ++tally_.connections;
        if (!expectEvent(LineKind::ConnectionFrom, "Open")) {
            resynchronise();
            return false;
        }
    }
    linkOpen_ = true;
    // After Open, a single-packet upload is sent as a whole table again.
    uploadStarted_ = false;
    return true;
}

// params[0] stays empty, and every transfer must fail with code 3 without kvterm seeing a request;
// a true result is wrong and forces a resync.
void SoakObject::probeWithoutLink() {
    ++tally_.withoutLink;
    std::vector<Variant> params(3);
    U16String table(u"<Table/>");
    U16String mark(u"last");
    params[1].setText(table.c_str(), static_cast<std::uint32_t>(table.size()));
    params[2].setText(mark.c_str(), static_cast<std::uint32_t>(mark.size()));
    static constexpr Method kTransfers[] = {Method::UploadTable, Method::DownloadTable,
                                            Method::ClearTable};
    Method method = kTransfers[random_.below(std::size(kTransfers))];
    std::string label = std::string(kvhost::methodName(method)) + " without a link";
    if (resultOf(call(method, params), label.c_str())) {
        wrong(label + " returned true");
        resynchronise();
        return;
    }
    expectFailure(label, kNoConnection);
}

// Reads kvterm's line for the request that a call sent and checks the call's
// result against it. Returns the event when the outcome was right.
std::optional<KvtermEvent> SoakObject::checkExchange(const std::string& label, std::uint8_t command,
                                                     bool result, bool closesAnyway) {
    // The request must be the command this call should have sent. Anything else, or kvterm
    // refusing it or seeing the driver leave mid-reply, means the two sides no longer agree.
    auto event = nextEvent();
    if (!event || !event->request || event->request->command != command) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "0x%02x", command);
        wrong(label + ": expected request " + expected + " at kvterm, got " +
              (event ? "\"" + event->line + "\"" : std::string("nothing")));
        resynchronise();
        return std::nullopt;
    }
    const kvlines::RequestLine& request = *event->request;
    std::string what = label + " [" + event->line + "]";
    if (request.ending == kvlines::Ending::ErrorReply) {
        wrong(what + ": kvterm refused a request that the host should not have sent");
        resynchronise();
        return std::nullopt;
    }
    if (request.ending == kvlines::Ending::ConnectionBroke) {
        wrong(what + ": the driver went away while kvterm was still answering");
        resynchronise();
        return std::nullopt;
    }

    // A call should succeed exactly when there was no fault or when kvterm says the fault still
    // ends in a genuine reply.
    bool succeeds = !request.fault || kvlines::endsInGenuineReply(request.fault->kind);
    long code = 0;
    // closesAnyway is set by DeviceTest, which drops the link even on success.
    bool closes = closesAnyway;
    if (request.fault) {
        switch (request.fault->kind) {
            // Hang-ups and error replies expect the driver to close the link, while a reply to
            // another command keeps it with a protocol error.
            case FaultKind::HangUpBeforeReply:
            case FaultKind::HangUpInHeader:
            case FaultKind::HangUpInPayload:
                code = kNetworkError;
                closes = true;
                break;
            case FaultKind::ErrorReply:
                code = driverCodeFor(request.fault->code);
                closes = true;
                break;
            case FaultKind::OtherCommand: code = kProtocolError; break;
            // Keep-alive bursts and delays leave code 0 and are meant to be absorbed with success.
            case FaultKind::KeepAliveBurst:
            case FaultKind::Delay: break;
        }
    }
    if (result && !succeeds) {
        wrong(what + ": returned true");
        resynchronise();
        return std::nullopt;
    }
    if (!result && succeeds) {
        auto [got, message] = lastError();
        wrong(what + ": returned false with code " + std::to_string(got) + " (" + message + ")");
        resynchronise();
        return std::nullopt;
    }
    // On a correct false the code and message are checked too.
    if (!result) expectFailure(what, code);
    // A close the driver promises must show up at kvterm before the model marks the link down.
    if (closes) {
        if (!expectEvent(LineKind::ConnectionClosed, what)) {
            resynchronise();
            return std::nullopt;
        }
        linkOpen_ = false;
    }
    return event;
}

// Every upload starts with Open, as the platform's does: it keeps a link
// that is up and makes the next "last" packet a whole table again.
bool SoakObject::upload() {
    // The table is chosen at random and sent in 1 to 5 packets.
    if (!open()) return false;
    const SoakTable& table = tables_[random_.below(tables_.size())];
    return uploadTable(table, 1 + random_.below(5));
}

bool SoakObject::uploadTable(const SoakTable& table, std::size_t packetCount) {
    // Example: 10 UTF-16 units in 3 packets asks for 4 units each; the minimum of 2 is kept
    // whatever the count. splitIntoPackets makes the actual cuts, so the number of packets comes
    // from its result.
    std::size_t packetSize =
        std::max<std::size_t>(2, (table.utf16.size() + packetCount - 1) / packetCount);
    std::vector<kvhost::UploadPacket> packets = kvhost::splitIntoPackets(table.utf16, packetSize);
    std::u16string text;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const kvhost::UploadPacket& packet = packets[i];
        text.assign(table.utf16, packet.offset, packet.length);
        std::u16string mark = packet.mark;
        std::vector<Variant> params(3);
        params[1].setText(text.c_str(), static_cast<std::uint32_t>(text.size()));
        params[2].setText(mark.c_str(), static_cast<std::uint32_t>(mark.size()));
        bool last = i + 1 == packets.size();
        // A single packet is UploadAll unless a multi-packet upload was already started since the
        // last Open, in which case it is UploadLast.
        std::uint8_t command = i == 0 && !last  ? kvproto::kUploadFirst
                               : !last          ? kvproto::kUpload
                               : uploadStarted_ ? kvproto::kUploadLast
                                                : kvproto::kUploadAll;
        if (i == 0 && !last) uploadStarted_ = true;
        std::string label = "UploadTable(packet " + std::to_string(i + 1) + " of " +
                            std::to_string(packets.size()) + ")";
        bool result = resultOf(call(Method::UploadTable, params), label.c_str());
        auto event = checkExchange(label, command, result);
        // Only the last packet changes the terminal's table, and only a confirmed one counts as
        // applied.
        if (last) checkTerminalTable(label, event && result ? &table.utf8 : nullptr);
        // After any failure the remaining packets are not sent, and runUntil opens again before
        // the next action.
        if (!event || !result) return false;
    }
    ++tally_.uploadsCompleted;
    return true;
}

// The terminal's current table is the last one whose final packet it
// confirmed; a table whose last reply went wrong was never applied.
void SoakObject::checkTerminalTable(const std::string& label, const std::string* applied) {
    // On a mismatch the file's content becomes the new expectation, so one fault is reported once
    // rather than at every later check.
    if (applied != nullptr) terminalTable_ = *applied;
    std::string current = readFile(dataDir_ / "current-table.xml");
    if (current != terminalTable_) {
        wrong(label + ": the terminal holds " + std::to_string(current.size()) +
              " bytes, expected " + std::to_string(terminalTable_.size()));
        terminalTable_ = current;
    }
}

bool SoakObject::download(bool extended) {
    std::vector<Variant> params(3);
    // The extended form sends "Current" as its request text in params[2]. Both forms return the
    // table in params[1].
    const char* requestText = extended ? "Current" : "Default";
    U16String request(requestText);
    const char* label = extended ? "DownloadTableEx(Current)" : "DownloadTable";
    kvhost::CallOutcome outcome;
    if (extended) {
        params[2].setText(request.c_str(), static_cast<std::uint32_t>(request.size()));
        outcome = call(Method::DownloadTableEx, params);
    } else {
        outcome = call(Method::DownloadTable, params);
    }
    bool result = resultOf(outcome, label);
    auto event = checkExchange(label, kvproto::kDownload, result);
    if (!event || !result) return false;
    // kvterm shows the request payload it received, which must match how it would show "Default"
    // or "Current".
    if (event->request->payloadShown != kvlines::showPayload(kvproto::kDownload, requestText)) {
        wrong(std::string(label) + ": kvterm got another request text: " + event->line);
    }
    ++tally_.downloads;
    std::string table = kvhost::textOf(params[1]);
    if (table != document_) {
        wrong(std::string(label) + ": downloaded " + std::to_string(table.size()) +
              " bytes that differ from the terminal's document of " +
              std::to_string(document_.size()));
    }
    return true;
}

bool SoakObject::clear() {
    std::vector<Variant> params;
    bool result = resultOf(call(Method::ClearTable, params), "ClearTable");
    auto event = checkExchange("ClearTable", kvproto::kClear, result);
    // A confirmed clear leaves the terminal table empty. A missing file also reads as empty.
    static const std::string kEmpty;
    checkTerminalTable("ClearTable", event && result ? &kEmpty : nullptr);
    return event.has_value() && result;
}

// DeviceTest connects when needed and always leaves the link closed.
bool SoakObject::deviceTest() {
    std::vector<Variant> params;
    // When the link was down, DeviceTest must make a connection first. The model marks it up so
    // that checkExchange finds the close it expects, and then down whatever happened.
    bool wasOpen = linkOpen_;
    bool result = resultOf(call(Method::DeviceTest, params), "DeviceTest");
    if (!wasOpen) {
        ++tally_.connections;
        if (!expectEvent(LineKind::ConnectionFrom, "DeviceTest")) {
            resynchronise();
            return false;
        }
    }
    linkOpen_ = true;
    auto event = checkExchange("DeviceTest", kvproto::kTest, result, true);
    linkOpen_ = false;
    return event.has_value() && result;
}

// Blocks chained through their first bytes, so that they stay reachable: a
// leak checker has nothing to say about them, yet the allocator counts them
// in use as it would a real leak's.
void SoakObject::leakOnPurpose() {
    // At least a pointer's size, so the link to the previous block fits in the block's first
    // bytes.
    void* block = std::malloc(std::max(settings_.leakPerExchange, sizeof(void*)));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, &leaked_, sizeof leaked_);
    leaked_ = block;
}

}  // namespace kvsoak
