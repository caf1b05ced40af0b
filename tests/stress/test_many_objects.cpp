// Many component objects at once: each has its own terminal on its own
// loopback address and its own thread, and uploads, downloads and clears
// over and over. Every terminal must receive exactly its own object's packets
// in order, and every download must deliver that terminal's document.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SubstituteHost.h"
#include "TerminalPeer.h"

using namespace kvtest;

namespace {

// Method numbers passed to CallAsFunc; the stress tests use only these five, and Open, Close and
// ClearTable are each called with one empty parameter record.
enum Method : long {
    kOpen = 5,
    kClose = 6,
    kUploadTable = 10,
    kDownloadTable = 11,
    kClearTable = 13
};

// Four objects, each running 25 rounds of three uploads, a download and a clear, give every
// terminal 25 × 5 = 125 requests.
constexpr int kObjects = 4;
constexpr int kRounds = 25;
constexpr int kPacketsPerUpload = 3;

std::string address(int object) {
    return "127.0.2." + std::to_string(10 + object);
}

// A document that no other terminal holds: its own number in every record,
// Cyrillic names, and a size of its own.
std::string documentOf(int object) {
    // The name chosen for a record is shifted by the object number, so equal record numbers still
    // differ between documents.
    static const char* const kNames[] = {"Молоко", "Хлеб ржаной", "Сыр «Российский»", "Яблоки"};
    std::string text = "<Table terminal=\"" + std::to_string(object) + "\">";
    // The record count grows with the object number, so each document has a size of its own:
    // object 2 writes 1500 + 600 = 2100 records.
    for (int i = 0; i < 1500 + 300 * object; ++i) {
        // The bar code embeds the object: object 2, record 0 gives "46" + "2000000", so a record
        // that reaches the wrong terminal is recognisable.
        text += "<Record BarCode=\"46" + std::to_string(1000000 * (object + 1) + i) + "\" Name=\"" +
                kNames[(i + object) % 4] + " №" + std::to_string(i) + "\" Quantity=\"" +
                std::to_string(i % 7 + 1) + "\"/>";
    }
    return text + "</Table>";
}

// The object, round and packet number are written into the packet itself, so the peer's copy shows
// exactly which packet went where and in what order.
std::string packetOf(int object, int round, int packet) {
    std::string text = "<Packet object=\"" + std::to_string(object) + "\" round=\"" +
                       std::to_string(round) + "\" packet=\"" + std::to_string(packet) + "\">";
    // Packet lengths differ by packet and object: object 1, packet 2 repeats the item 200 + 74 + 1
    // = 275 times.
    for (int i = 0; i < 200 + 37 * packet + object; ++i) text += "Товар " + std::to_string(i) + ";";
    return text + "</Packet>";
}

// The command byte the terminal must see for each packet, matching the mark that markOf gives the
// same packet: with three packets, packet 0 expects 0x11, packet 1 expects 0x10 and packet 2
// expects 0x12.
std::uint8_t commandOf(int packet) {
    if (packet == 0) return 0x11;
    return packet == kPacketsPerUpload - 1 ? 0x12 : 0x10;
}

const char16_t* markOf(int packet) {
    if (packet == 0) return u"first";
    return packet == kPacketsPerUpload - 1 ? u"last" : u"middle";
}

// One object and the work its thread does; failures are collected as text
// and reported from the test's own thread.
struct Worker {
    // The memory manager and connection are declared before the component, so they already exist
    // when its constructor hands them over and are destroyed only after it.
    Worker(Library& library, int number)
        : object(number), component(library, &memory, &connection), peer(address(number)) {
        peer.setDownloadReply(documentOf(number));
        component.setAddress(utf16(address(number)));
    }

    void fail(const std::string& what) {
        failures.push_back("object " + std::to_string(object) + ": " + what);
    }

    // A call counts as successful only when the result record is a Bool holding true; a CallAsFunc
    // failure is recorded but the result is still inspected.
    bool call(long method, std::vector<Variant>& params) {
        Variant result;
        if (!component.callFunction(method, result, params)) fail("CallAsFunc reported failure");
        return result.type() == kTypeBool && result.boolean();
    }

    void run() {
        std::vector<Variant> one(1);
        // Without a successful Open no round is attempted; the failure is recorded and the worker
        // stops.
        if (!call(kOpen, one)) return fail("Open failed");
        const std::u16string document = utf16(documentOf(object));
        for (int round = 0; round < kRounds; ++round) {
            for (int packet = 0; packet < kPacketsPerUpload; ++packet) {
                const std::u16string text = utf16(packetOf(object, round, packet));
                std::vector<Variant> params{Variant(), Variant::ofText(text.c_str()),
                                            Variant::ofText(markOf(packet))};
                if (!call(kUploadTable, params))
                    fail("UploadTable failed in round " + std::to_string(round));
            }
            // Two empty records; the downloaded text comes back in the second.
            std::vector<Variant> params(2);
            if (!call(kDownloadTable, params)) {
                fail("DownloadTable failed in round " + std::to_string(round));
            } else if (params[1].type() != kTypeText) {
                fail("DownloadTable delivered no text in round " + std::to_string(round));
            } else {
                const std::u16string got(params[1].text(), params[1].length());
                if (got != document) {
                    // The first differing unit is located, and a window starting up to 20 units
                    // before it is quoted (substr stops at the string's end).
                    std::size_t at = 0;
                    while (at < got.size() && at < document.size() && got[at] == document[at]) ++at;
                    fail("DownloadTable delivered another text in round " + std::to_string(round) +
                         ": " + std::to_string(got.size()) + " units instead of " +
                         std::to_string(document.size()) + ", first difference at unit " +
                         std::to_string(at) + " (\"" +
                         utf8(got.substr(at > 20 ? at - 20 : 0, 40).c_str()) + "\")");
                }
            }
            if (!call(kClearTable, one))
                fail("ClearTable failed in round " + std::to_string(round));
        }
        call(kClose, one);
    }

    // Only this worker's own thread writes to failures, and the test reads them after join, so no
    // lock is needed.
    int object;
    MemoryManager memory;
    Connection connection;
    Component component;
    TerminalPeer peer;
    std::vector<std::string> failures;
};

}  // namespace

TEST(ManyObjects, ParallelExchangesStayWithTheirOwnTerminals) {
    Library library;
    // Workers are held by pointer because each one owns a mutex-holding memory manager and
    // connection and cannot move; each thread keeps a reference to its own.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int k = 0; k < kObjects; ++k) workers.push_back(std::make_unique<Worker>(library, k));

    std::vector<std::thread> threads;
    for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
    for (std::thread& t : threads) t.join();

    // The failures are reported here, after every thread has been joined, because gtest assertions
    // are made from the test's own thread.
    for (auto& worker : workers) {
        for (const std::string& failure : worker->failures) ADD_FAILURE() << failure;
        const int k = worker->object;
        // Per round: the packets, one download request and one clear.
        const std::size_t perRound = kPacketsPerUpload + 2;
        ASSERT_TRUE(worker->peer.waitForRequests(kRounds * perRound)) << "object " << k;
        const std::vector<Request> requests = worker->peer.requests();
        ASSERT_EQ(requests.size(), kRounds * perRound) << "object " << k;
        for (int round = 0; round < kRounds; ++round) {
            // Each round fills five consecutive requests: the three packets, then the download
            // request, then the clear.
            const Request* at = &requests[round * perRound];
            for (int packet = 0; packet < kPacketsPerUpload; ++packet) {
                EXPECT_EQ(at[packet].command, commandOf(packet))
                    << "object " << k << " round " << round;
                EXPECT_EQ(at[packet].payload, packetOf(k, round, packet))
                    << "object " << k << " round " << round << " packet " << packet;
            }
            // After the packets come the download request, with the payload "Default", and the
            // clear, with an empty payload.
            EXPECT_EQ(at[kPacketsPerUpload].command, 0x80);
            EXPECT_EQ(at[kPacketsPerUpload].payload, "Default");
            EXPECT_EQ(at[kPacketsPerUpload + 1].command, 0x40);
            EXPECT_EQ(at[kPacketsPerUpload + 1].payload, "");
        }
        // Every exchange of an object must go over a single connection to its terminal, however
        // many rounds it runs.
        EXPECT_EQ(worker->peer.connections(), 1) << "object " << k;
    }
}

TEST(ManyObjects, ObjectsCreatedAndDestroyedWhileOthersExchange) {
    // Two objects exchange steadily while a third thread creates, opens,
    // clears and destroys short-lived objects against a terminal of its own.
    Library library;
    Worker first(library, 0);
    Worker second(library, 1);
    TerminalPeer churnPeer(address(2));
    std::vector<std::string> churnFailures;

    // The churn thread's components are destroyed at the end of each iteration, in the reverse
    // order of their declaration, while the two workers are still exchanging.
    std::thread a([&] { first.run(); });
    std::thread b([&] { second.run(); });
    std::thread churn([&] {
        for (int i = 0; i < 40; ++i) {
            MemoryManager memory;
            Connection connection;
            Component component(library, &memory, &connection);
            component.setAddress(utf16(address(2)));
            if (!component.callMethod(kOpen).boolean()) churnFailures.push_back("Open failed");
            if (!component.callMethod(kClearTable).boolean())
                churnFailures.push_back("ClearTable failed");
        }
    });
    a.join();
    b.join();
    churn.join();

    for (const std::string& failure : first.failures) ADD_FAILURE() << failure;
    for (const std::string& failure : second.failures) ADD_FAILURE() << failure;
    for (const std::string& failure : churnFailures) ADD_FAILURE() << "churn: " << failure;
    EXPECT_EQ(first.peer.requests().size(), kRounds * (kPacketsPerUpload + 2u));
    EXPECT_EQ(second.peer.requests().size(), kRounds * (kPacketsPerUpload + 2u));
    // Each of the 40 short-lived objects opens its own connection and sends only the clear
    // request, so the churn terminal expects 40 requests, each with command 0x40, over 40
    // connections.
    ASSERT_TRUE(churnPeer.waitForRequests(40));
    for (const Request& r : churnPeer.requests()) EXPECT_EQ(r.command, 0x40);
    EXPECT_EQ(churnPeer.connections(), 40);
}
