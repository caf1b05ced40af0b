// kvterm as a user runs it: a child process on its own loopback address,
// talked to over TCP with the terminal's framed protocol.

#include "KvtermLines.h"
#include "TerminalFixture.h"
#include "TerminalProtocol.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvtest::Kvterm;
using kvtest::Reply;
using kvtest::TempDir;
using kvtest::TerminalClient;

// A plain acknowledgement echoes the request's command with a zero length and no payload.
void expectPlainReply(const Reply& reply, std::uint8_t command) {
    EXPECT_EQ(reply.command, command);
    EXPECT_EQ(reply.length, 0u);
    EXPECT_TRUE(reply.payload.empty());
}

// A table sent as first, middle, empty middle and last packets is joined in order. It becomes
// current-table.xml and received/table-0001.xml. A later upload-all replaces the current table,
// adds table-0002, and leaves table-0001 untouched.
TEST(KvtermUpload, ReassemblesPacketsIntoTheCurrentTable) {
    TempDir dir;
    Kvterm term("127.0.0.40", dir.path());
    TerminalClient client(term.address());
    fs::path current = dir.path() / "current-table.xml";

    expectPlainReply(client.exchange(kvproto::kUploadFirst, "<Table><Record BarCode=\"1\""),
                     kvproto::kUploadFirst);
    expectPlainReply(client.exchange(kvproto::kUpload, " Quantity=\"2\"/>"), kvproto::kUpload);
    // The table in progress stays in memory until its last packet.
    EXPECT_FALSE(fs::exists(current));
    // An empty middle packet is accepted and adds nothing to the table.
    expectPlainReply(client.exchange(kvproto::kUpload, ""), kvproto::kUpload);
    // The last packet holds a Cyrillic character, so the joined file must keep multi-byte text
    // intact.
    expectPlainReply(client.exchange(kvproto::kUploadLast, "<Record BarCode=\"Ж\"/></Table>"),
                     kvproto::kUploadLast);

    // This is the four payloads joined in the order they were sent.
    const std::string first =
        "<Table><Record BarCode=\"1\" Quantity=\"2\"/><Record BarCode=\"Ж\"/></Table>";
    EXPECT_EQ(kvtest::readFile(current), first);
    EXPECT_EQ(kvtest::readFile(dir.path() / "received" / "table-0001.xml"), first);

    expectPlainReply(client.exchange(kvproto::kUploadAll, "<Table/>"), kvproto::kUploadAll);
    EXPECT_EQ(kvtest::readFile(current), "<Table/>");
    EXPECT_EQ(kvtest::readFile(dir.path() / "received" / "table-0002.xml"), "<Table/>");
    // Saved tables are numbered in order of arrival and are never overwritten.
    EXPECT_EQ(kvtest::readFile(dir.path() / "received" / "table-0001.xml"), first);

    // A new first packet drops whatever was in progress.
    client.exchange(kvproto::kUploadFirst, "lost");
    client.exchange(kvproto::kUploadFirst, "kept");
    client.exchange(kvproto::kUploadLast, "");
    EXPECT_EQ(kvtest::readFile(current), "kept");
    // The third completed upload is saved as table-0003, and kvterm says so on stdout.
    EXPECT_TRUE(
        term.process().waitForOutput("saved as received/table-0003.xml", kvtest::kStartTimeout));
}

// Both 0x10 and 0x12 are refused with a protocol error when no 0x11 started an upload. No current
// table is created.
TEST(KvtermUpload, MiddleOrLastPacketWithoutAFirstIsAProtocolError) {
    TempDir dir;
    Kvterm term("127.0.0.41", dir.path());
    TerminalClient client(term.address());
    for (std::uint8_t command : {kvproto::kUpload, kvproto::kUploadLast}) {
        Reply reply = client.exchange(command, "orphan");
        EXPECT_EQ(reply.command, kvproto::kError);
        EXPECT_EQ(reply.errorCode, kvproto::kProtocolError);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "current-table.xml"));
}

// A clear empties current-table.xml but leaves the file in place. Saved tables in received/
// survive the clear.
TEST(KvtermClear, EmptiesTheCurrentTableAndKeepsTheHistory) {
    TempDir dir;
    Kvterm term("127.0.0.42", dir.path());
    TerminalClient client(term.address());
    client.exchange(kvproto::kUploadAll, "<Table><Record BarCode=\"7\"/></Table>");
    client.exchange(kvproto::kUploadFirst, "in progress");

    expectPlainReply(client.exchange(kvproto::kClear), kvproto::kClear);
    EXPECT_EQ(kvtest::readFile(dir.path() / "current-table.xml"), "");
    EXPECT_EQ(kvtest::readFile(dir.path() / "received" / "table-0001.xml"),
              "<Table><Record BarCode=\"7\"/></Table>");
    // The upload in progress went with the clear.
    EXPECT_EQ(client.exchange(kvproto::kUploadLast, "tail").errorCode, kvproto::kProtocolError);
}

// With --document, the "Default" and "Current" requests both return the whole file. The header
// length equals the file's byte size, and kvterm logs each request name in quotes.
TEST(KvtermDownload, AnswersWithTheDocumentFile) {
    TempDir dir;
    const std::string document =
        "<Table><Record BarCode=\"4601234567890\" Quantity=\"5\" Name=\"Сыр\"/></Table>";
    kvtest::writeFile(dir.path() / "document.xml", document);
    Kvterm term("127.0.0.43", dir.path() / "data",
                {"--document", (dir.path() / "document.xml").string()});
    TerminalClient client(term.address());

    for (const char* request : {"Default", "Current"}) {
        Reply reply = client.exchange(kvproto::kDownload, request);
        EXPECT_EQ(reply.command, kvproto::kDownload);
        EXPECT_EQ(reply.length, document.size());
        EXPECT_EQ(reply.payload, document);
        EXPECT_TRUE(term.process().waitForOutput(std::string("download \"") + request + "\"",
                                                 kvtest::kStartTimeout));
    }
}

// Without --document, the reply is a record table. 8 is the length of "</Table>", the required
// ending.
TEST(KvtermDownload, BuiltInSampleIsATableOfRecords) {
    TempDir dir;
    Kvterm term("127.0.0.44", dir.path());
    TerminalClient client(term.address());
    Reply reply = client.exchange(kvproto::kDownload, "Default");
    ASSERT_EQ(reply.command, kvproto::kDownload);
    EXPECT_EQ(reply.payload.rfind("<Table><Record BarCode=\"", 0), 0u) << reply.payload;
    EXPECT_EQ(reply.payload.substr(reply.payload.size() - 8), "</Table>");
    EXPECT_NE(reply.payload.find("Quantity=\""), std::string::npos);
}

// option is the --fail value, with the command in hex or decimal: "32=2" targets 0x20. failing is
// the command that gets an error reply carrying code. other is a second command that must still be
// answered normally.
struct FailCase {
    const char* name;
    const char* option;
    std::uint8_t failing;
    std::uint32_t code;
    std::uint8_t other;  // still answered normally
};

// The tuple pairs a failure case with the last octet of its own loopback address.
class KvtermFail : public testing::TestWithParam<std::tuple<FailCase, int>> {};

TEST_P(KvtermFail, AnswersTheChosenCommandWithAnErrorReply) {
    const FailCase& c = std::get<0>(GetParam());
    TempDir dir;
    Kvterm term("127.0.0." + std::to_string(std::get<1>(GetParam())), dir.path(),
                {"--fail", c.option});
    TerminalClient client(term.address());

    // Download takes a request name as its payload, and the other commands take a small table. In
    // the WholeUpload case this is a real upload that must be refused.
    Reply failed =
        client.exchange(c.failing, c.failing == kvproto::kDownload ? "Default" : "<Table/>");
    EXPECT_EQ(failed.command, kvproto::kError);
    EXPECT_EQ(failed.errorCode, c.code);
    // The follow-up command goes with an empty payload on the same connection.
    Reply other = client.exchange(c.other);
    // The follow-up gets its own command back, not an error. No table was saved by either request.
    EXPECT_EQ(other.command, c.other);
    // A refused upload leaves the folder as it was.
    EXPECT_FALSE(fs::exists(dir.path() / "received" / "table-0001.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    Kvterm, KvtermFail,
    testing::Values(std::make_tuple(FailCase{"NoDocuments", "0x80=1", 0x80, 1, 0x20}, 45),
                    std::make_tuple(FailCase{"NoData", "0x80=0", 0x80, 0, 0x40}, 46),
                    std::make_tuple(FailCase{"DecimalCommand", "32=2", 0x20, 2, 0x40}, 47),
                    std::make_tuple(FailCase{"WholeUpload", "0x13=3", 0x13, 3, 0x20}, 48)),
    [](const auto& info) { return std::get<0>(info.param).name; });

// kvterm delays its reply by 400 ms and sends a keep-alive every 50 ms, nominally about 8 of them.
// The client counts keep-alives apart from the reply, and at least 2 are required.
TEST(KvtermDelay, SendsKeepAlivesWhileItWorks) {
    TempDir dir;
    Kvterm term("127.0.0.49", dir.path(), {"--delay", "400", "--keepalive-interval", "50"});
    TerminalClient client(term.address());
    Reply reply = client.exchange(kvproto::kTest);
    EXPECT_EQ(reply.command, kvproto::kTest);
    EXPECT_GE(reply.keepAlives, 2);
}

// The header alone announces one byte more than kMaxPayload. kvterm closes the connection without
// waiting for a payload.
TEST(KvtermLimits, ClosesAConnectionThatAnnouncesTooMuch) {
    TempDir dir;
    Kvterm term("127.0.0.50", dir.path());
    {
        TerminalClient client(term.address());
        auto header = kvproto::encodeHeader(kvproto::kUploadAll, kvproto::kMaxPayload + 1);
        client.sendRaw(std::string(header.begin(), header.end()));
        EXPECT_TRUE(client.peerClosed());
    }
    // And goes on serving the next one.
    TerminalClient next(term.address());
    EXPECT_EQ(next.exchange(kvproto::kTest).command, kvproto::kTest);
}

// Command 0x99 is unknown. It gets a protocol error, and the connection keeps working.
TEST(KvtermLimits, UnknownCommandIsAProtocolError) {
    TempDir dir;
    Kvterm term("127.0.0.51", dir.path());
    TerminalClient client(term.address());
    Reply reply = client.exchange(0x99, "x");
    EXPECT_EQ(reply.command, kvproto::kError);
    EXPECT_EQ(reply.errorCode, kvproto::kProtocolError);
    EXPECT_EQ(client.exchange(kvproto::kTest).command, kvproto::kTest);
}

// kvterm serves one connection at a time. The second client's test request waits, unanswered,
// until the first connection is closed by resetting its client.
TEST(KvtermConnections, ServesConnectionsOneAfterAnother) {
    TempDir dir;
    Kvterm term("127.0.0.52", dir.path());
    auto first = std::make_unique<TerminalClient>(term.address());
    // Connected but not yet served: the first connection has kvterm's attention.
    TerminalClient second(term.address());
    second.sendFrame(kvproto::kTest, "");
    EXPECT_EQ(first->exchange(kvproto::kUploadAll, "one").command, kvproto::kUploadAll);
    first.reset();
    EXPECT_EQ(second.receiveReply().command, kvproto::kTest);
    EXPECT_TRUE(term.process().waitForOutput("connection closed", kvtest::kStartTimeout));
}

class KvtermSignals : public testing::TestWithParam<std::tuple<int, int>> {};

// SIGTERM and SIGINT both end kvterm with status 0 and the line "kvterm: stopped", even while a
// client is connected. The client then sees its connection closed.
TEST_P(KvtermSignals, StopsCleanlyEvenWithAClientConnected) {
    TempDir dir;
    Kvterm term("127.0.0." + std::to_string(std::get<1>(GetParam())), dir.path());
    TerminalClient client(term.address());
    EXPECT_EQ(client.exchange(kvproto::kTest).command, kvproto::kTest);

    term.process().sendSignal(std::get<0>(GetParam()));
    EXPECT_EQ(term.process().waitForExit(kvtest::kRunTimeout), 0);
    EXPECT_NE(term.process().standardOutput().find("kvterm: stopped"), std::string::npos);
    EXPECT_TRUE(client.peerClosed());
}

INSTANTIATE_TEST_SUITE_P(Kvterm, KvtermSignals,
                         testing::Values(std::make_tuple(SIGTERM, 53), std::make_tuple(SIGINT, 54)),
                         [](const auto& info) {
                             // These names become the test names.
                             return std::get<0>(info.param) == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

// The chaos tests send a fixed round of requests and read, for each one, the
// line kvterm printed about it.
constexpr std::uint8_t kChaosRound[] = {kvproto::kTest, kvproto::kClear, kvproto::kDownload,
                                        kvproto::kUploadAll};

// Cycles through the round by sequence number: 1 gives kClear, 2 kDownload, 3 kUploadAll, 4 kTest,
// 5 kClear again.
std::uint8_t chaosCommand(int sequence) {
    return kChaosRound[sequence % std::size(kChaosRound)];
}

// Each upload-all carries its sequence number, so the table on disk shows which request was
// applied last. Download asks for "Default". Other commands carry nothing.
std::string chaosPayload(std::uint8_t command, int sequence) {
    if (command == kvproto::kDownload) return "Default";
    if (command == kvproto::kUploadAll) return "<Table n=\"" + std::to_string(sequence) + "\"/>";
    return "";
}

// kvterm's line about request `sequence`, as it printed it.
std::string requestText(Kvterm& term, int sequence) {
    // Request lines follow another line, so the newline keeps #1 apart from #11.
    std::string tag = "\n#" + std::to_string(sequence) + " ";
    // The test fails here if kvterm never prints the line.
    EXPECT_TRUE(term.process().waitForOutput(tag, kvtest::kStartTimeout)) << tag;
    std::string out = term.process().standardOutput();
    std::size_t at = out.find(tag);
    // Returns an empty string when the tag is missing.
    if (at == std::string::npos) return {};
    // Returns the line from '#' up to, but not including, its newline.
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// With seed 11 at rate 1, each of the 120 requests gets a fault. The client checks that what it
// received matches the fault that kvterm's line reports. It also checks that the current table
// changes only on genuine replies, and that every fault kind occurs.
TEST(KvtermChaos, EveryFaultIsWhatItsLineSays) {
    using kvlines::FaultKind;
    TempDir dir;
    const std::string document = kvtest::sampleTable(20);
    kvtest::writeFile(dir.path() / "document.xml", document);
    Kvterm term("127.0.0.66", dir.path() / "data",
                {"--document", (dir.path() / "document.xml").string(), "--chaos", "11:1"});
    fs::path current = dir.path() / "data" / "current-table.xml";
    // This is updated only when a genuine reply confirms an upload-all or a clear.
    std::string table;  // what the terminal holds by the requests it confirmed
    std::set<FaultKind> seen;

    auto client = std::make_unique<TerminalClient>(term.address());
    for (int sequence = 1; sequence <= 120; ++sequence) {
        std::uint8_t command = chaosCommand(sequence);
        std::string payload = chaosPayload(command, sequence);
        client->sendFrame(command, payload);
        std::string text = requestText(term, sequence);
        SCOPED_TRACE(text);
        // parseRequestLine turns kvterm's text into number, command, optional fault and ending.
        std::optional<kvlines::RequestLine> line = kvlines::parseRequestLine(text);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->number, static_cast<std::uint64_t>(sequence));
        EXPECT_EQ(line->command, command);
        ASSERT_TRUE(line->fault.has_value());  // at rate 1 every request goes wrong
        const kvlines::FaultReport& fault = *line->fault;
        seen.insert(fault.kind);
        // Kinds that still deliver the genuine reply end in Reply. All others end as NotApplied.
        EXPECT_EQ(line->ending, kvlines::endsInGenuineReply(fault.kind)
                                    ? kvlines::Ending::Reply
                                    : kvlines::Ending::NotApplied);

        switch (fault.kind) {
            case FaultKind::HangUpBeforeReply: EXPECT_EQ(client->receiveUntilClosed(), ""); break;
            // A header cut short delivers at least one byte and fewer than kHeaderSize. The first
            // byte is the request's command.
            case FaultKind::HangUpInHeader: {
                std::string got = client->receiveUntilClosed();
                EXPECT_EQ(got.size(), fault.bytesSent);
                EXPECT_EQ(fault.bytesDue, kvproto::kHeaderSize);
                EXPECT_GE(got.size(), 1u);
                EXPECT_LT(got.size(), kvproto::kHeaderSize);
                if (!got.empty()) {
                    EXPECT_EQ(static_cast<std::uint8_t>(got[0]), command);
                }
                break;
            }
            // The header arrives intact and announces the full document. Then only the first
            // bytesSent bytes of the document follow before the close.
            case FaultKind::HangUpInPayload: {
                std::string got = client->receiveUntilClosed();
                // Only a reply with a payload can be cut inside it.
                EXPECT_EQ(command, kvproto::kDownload);
                EXPECT_EQ(fault.bytesDue, document.size());
                EXPECT_GT(fault.bytesSent, 0u);
                EXPECT_LT(fault.bytesSent, document.size());
                ASSERT_EQ(got.size(), kvproto::kHeaderSize + fault.bytesSent);
                auto header =
                    kvproto::decodeHeader(reinterpret_cast<const unsigned char*>(got.data()));
                EXPECT_EQ(header.command, command);
                EXPECT_EQ(header.length, document.size());
                EXPECT_EQ(got.substr(kvproto::kHeaderSize), document.substr(0, fault.bytesSent));
                break;
            }
            // The error reply carries the code that the line reports.
            case FaultKind::ErrorReply: {
                Reply reply = client->receiveReply();
                EXPECT_EQ(reply.command, kvproto::kError);
                EXPECT_EQ(reply.errorCode, fault.code);
                break;
            }
            // The reply carries a different command from the request, with a payload of the size
            // that the line reports.
            case FaultKind::OtherCommand: {
                Reply reply = client->receiveReply();
                EXPECT_EQ(reply.command, fault.command);
                EXPECT_NE(reply.command, command);
                EXPECT_EQ(reply.payload.size(), fault.payloadSize);
                break;
            }
            case FaultKind::KeepAliveBurst:
            case FaultKind::Delay: {
                // A burst of keep-alive frames or a delay, then the genuine reply.
                Reply reply = client->receiveReply();
                EXPECT_EQ(reply.command, command);
                EXPECT_EQ(reply.payload, command == kvproto::kDownload ? document : "");
                if (fault.kind == FaultKind::KeepAliveBurst) {
                    EXPECT_EQ(static_cast<std::size_t>(reply.keepAlives),
                              fault.keepAliveLengths.size());
                    EXPECT_GE(reply.keepAlives, 1);
                } else {
                    // A delay fault lasts at most 200 ms.
                    EXPECT_LE(fault.delayMs, 200u);
                }
                // Of all the fault kinds, only these two send the genuine reply, so only here does
                // the terminal's table change.
                if (command == kvproto::kUploadAll) table = payload;
                if (command == kvproto::kClear) table.clear();
                break;
            }
        }
        // After a hang-up the connection is gone, so the next request needs a new client.
        if (fault.kind == FaultKind::HangUpBeforeReply || fault.kind == FaultKind::HangUpInHeader ||
            fault.kind == FaultKind::HangUpInPayload) {
            client = std::make_unique<TerminalClient>(term.address());
        }
        // A request whose genuine reply was not sent leaves the terminal as it was.
        if (command == kvproto::kUploadAll || command == kvproto::kClear) {
            // A missing file counts as empty, since no upload may have been applied yet.
            EXPECT_EQ(fs::exists(current) ? kvtest::readFile(current) : "", table);
        }
    }
    // 120 requests at rate 1 must show every fault kind at least once.
    EXPECT_EQ(seen.size(), kvlines::kFaultKindCount) << "fault kinds seen: " << seen.size();
}

// Tells chaosRound whether kvterm hung up on this request, in which case there is no reply to
// read.
bool isHangUp(const std::string& text) {
    auto line = kvlines::parseRequestLine(text);
    return line && line->fault && line->ending == kvlines::Ending::NotApplied &&
           (line->fault->kind == kvlines::FaultKind::HangUpBeforeReply ||
            line->fault->kind == kvlines::FaultKind::HangUpInHeader ||
            line->fault->kind == kvlines::FaultKind::HangUpInPayload);
}

// kvterm's lines for a fixed round of requests against --chaos `chaos`.
std::vector<std::string> chaosRound(const std::string& address, const std::string& chaos,
                                    int requests) {
    // Each round gets a fresh folder and a fresh kvterm, so two rounds start from the same state.
    // The kvterm is destroyed on return, which is what lets a later round reuse the address.
    TempDir dir;
    Kvterm term(address, dir.path(), {"--chaos", chaos});
    auto client = std::make_unique<TerminalClient>(term.address());
    std::vector<std::string> lines;
    for (int sequence = 1; sequence <= requests; ++sequence) {
        std::uint8_t command = chaosCommand(sequence);
        client->sendFrame(command, chaosPayload(command, sequence));
        lines.push_back(requestText(term, sequence));
        // On a hang-up the client reads until the close and reconnects. Otherwise it reads the one
        // reply, so the next request starts cleanly.
        if (isHangUp(lines.back())) {
            client->receiveUntilClosed();
            client = std::make_unique<TerminalClient>(term.address());
        } else {
            client->receiveReply();
        }
    }
    return lines;
}

// The same seed and rate must give identical lines, and another seed different ones. At rate 0.5,
// 60 requests average 30 faults; the count must fall strictly between 15 and 45.
TEST(KvtermChaos, TheSameSeedGivesTheSameFaults) {
    std::vector<std::string> first = chaosRound("127.0.0.67", "2026:0.5", 60);
    EXPECT_EQ(chaosRound("127.0.0.67", "2026:0.5", 60), first);
    EXPECT_NE(chaosRound("127.0.0.68", "2027:0.5", 60), first);

    // Each line must also parse.
    auto faults = std::count_if(first.begin(), first.end(), [](const std::string& text) {
        auto line = kvlines::parseRequestLine(text);
        EXPECT_TRUE(line.has_value()) << text;
        return line && line->fault.has_value();
    });
    EXPECT_GT(faults, 15);
    EXPECT_LT(faults, 45);
}

// At rate 0, no request is faulted and every line ends with the genuine reply.
TEST(KvtermChaos, RateZeroAnswersEveryRequestFaithfully) {
    for (const std::string& text : chaosRound("127.0.0.69", "2026:0", 40)) {
        auto line = kvlines::parseRequestLine(text);
        ASSERT_TRUE(line.has_value()) << text;
        EXPECT_FALSE(line->fault.has_value()) << text;
        EXPECT_EQ(line->ending, kvlines::Ending::Reply) << text;
    }
}

// Each argument set must be refused with status 2 and a message starting "kvterm:". The sets cover
// missing values, a command above 0xFF, a negative code, a non-numeric port, an unknown option, a
// zero keep-alive interval, and malformed or out-of-range --chaos values such as rate 2, an empty
// rate, NaN and trailing characters.
TEST(KvtermCli, RefusesBadArguments) {
    const std::vector<std::vector<std::string>> bad = {
        {"--fail", "0x80"},
        {"--fail", "0x100=1"},
        {"--fail", "0x80=-1"},
        {"--port", "x"},
        {"--delay"},
        {"--bogus"},
        {"--keepalive-interval", "0"},
        {"--chaos", "x"},
        {"--chaos", "1:2"},
        {"--chaos", "1:"},
        {"--chaos", "-1"},
        {"--chaos", "1:nan"},
        {"--chaos", "1:0.5x"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv = {KVTERM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        kvtest::RunResult result = kvtest::run(argv, kvtest::kRunTimeout);
        EXPECT_EQ(result.status, 2) << args[0];
        EXPECT_NE(result.err.find("kvterm:"), std::string::npos) << args[0];
    }
}

// A second kvterm on an address whose port 9004 is taken exits with status 1 and names the
// address. A --document file that does not exist also gives status 1, unlike the status 2 for bad
// arguments.
TEST(KvtermCli, FailsWhenItCannotListen) {
    TempDir dir;
    Kvterm first("127.0.0.55", dir.path() / "a");
    kvtest::RunResult second = kvtest::run(
        {KVTERM_PATH, "--listen", "127.0.0.55", "--data-dir", (dir.path() / "b").string()},
        kvtest::kRunTimeout);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.55:9004"), std::string::npos) << second.err;

    kvtest::RunResult noDocument = kvtest::run({KVTERM_PATH, "--listen", "127.0.0.56", "--document",
                                                (dir.path() / "missing.xml").string()},
                                               kvtest::kRunTimeout);
    EXPECT_EQ(noDocument.status, 1);
}

// --help exits 0 and mentions each of the listed options.
TEST(KvtermCli, HelpDescribesEveryOption) {
    kvtest::RunResult result = kvtest::run({KVTERM_PATH, "--help"}, kvtest::kRunTimeout);
    EXPECT_EQ(result.status, 0);
    for (const char* option : {"--listen", "--port", "--data-dir", "--document", "--delay",
                               "--keepalive-interval", "--fail", "--chaos"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

}  // namespace
