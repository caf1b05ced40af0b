// kvhost driving the real library against kvterm, both as child processes on
// loopback, as a user runs them.

#include "TerminalFixture.h"
#include "TextChecks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvtest::Kvterm;
using kvtest::TempDir;

// Builds kvhost's command line as a user would type it: the library file and the terminal's
// address come first, then the subcommand and its own arguments. It runs kvhost under kRunTimeout
// and returns its exit status together with its captured stdout and stderr.
kvtest::RunResult kvhost(const std::string& address, std::vector<std::string> args) {
    std::vector<std::string> argv = {KVHOST_PATH, "--library", KV_LIBRARY_FILE, "--address",
                                     address};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::run(argv, kvtest::kRunTimeout);
}

using kvtest::countOf;
using kvtest::expectInOrder;

// One kvhost session runs the whole round against one kvterm. It uploads a 3000-record table in
// packets of up to 20000, downloads to downloaded.xml, and ends with a clear. The expected report
// has "Open -> true" twice, once before DeviceTest and once after it.
TEST(KvhostSession, FullRoundDeliversTheTableByteForByte) {
    TempDir dir;
    const std::string table = kvtest::sampleTable(3000);
    kvtest::writeFile(dir.path() / "table.xml", table);
    // The terminal listens on its own loopback address and keeps its files under data. The
    // received/ and current-table.xml paths below are relative to that folder.
    Kvterm term("127.0.0.60", dir.path() / "data");

    kvtest::RunResult result =
        kvhost(term.address(), {"session", (dir.path() / "table.xml").string(), "--packet-size",
                                "20000", "-o", (dir.path() / "downloaded.xml").string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    expectInOrder(result.out, {"GetVersion -> \"2.60\"", "name: \"ZEZaraviru\"",
                               "equipment type: \"ТерминалСбораДанных\"", "DefaultValue=\"USB\"",
                               "SetParameter(Address, 127.0.0.60) -> true", "Open -> true",
                               "DeviceTest -> true", "Open -> true", "UploadTable -> true",
                               "DownloadTable -> true", "ClearTable -> true", "Close -> true"});

    // The first table the terminal saves is received/table-0001.xml. It must equal the input
    // exactly, so the packets were cut and rejoined without losing or splitting a byte.
    EXPECT_EQ(kvtest::readFile(dir.path() / "data" / "received" / "table-0001.xml"), table);
    // current-table.xml still exists after the clear, but it is empty.
    EXPECT_EQ(kvtest::readFile(dir.path() / "data" / "current-table.xml"),
              "");  // the session ends with a clear
    // Without --document, kvterm answers a download with its own built-in sample table, not with
    // the uploaded one. So the file is only checked for the start of a table of records.
    EXPECT_NE(kvtest::readFile(dir.path() / "downloaded.xml").find("<Table><Record"),
              std::string::npos);

    std::string log = term.logAfter(2);  // DeviceTest closes its own connection
    // The terminal's log must show the commands in this order: test, first packet, regular
    // packets, last packet, download, clear.
    expectInOrder(log, {"0x20 test", "0x11 upload-first", "0x10 upload", "0x12 upload-last",
                        "0x80 download", "0x40 clear"});
    // Each packet went whole: several packets, each one line.
    EXPECT_GE(countOf(log, "0x10 upload "), 5u);
    // Progress goes to stderr, a line per few percent when it is not a terminal.
    EXPECT_NE(result.err.find("upload: 100%"), std::string::npos) << result.err;
}

// Describes one upload scenario. minPackets is a lower bound on the packet count that kvhost
// reports. firstCommand is the log text kvterm prints for the first request of the upload.
struct UploadCase {
    const char* name;
    int records;
    const char* packetSize;  // nullptr: kvhost's default
    const char* firstCommand;
    std::size_t minPackets;
};

// The packet count from kvhost's "UploadTable -> true (N characters in M packets" line.
std::size_t reportedPackets(const std::string& out) {
    std::size_t at = out.find(" characters in ");
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + 15));
}

// The second tuple element is the last octet of the terminal's loopback address, so each instance
// gets its own kvterm.
class KvhostUpload : public testing::TestWithParam<std::tuple<UploadCase, int>> {};

TEST_P(KvhostUpload, TerminalReassemblesThePacketsByteForByte) {
    const UploadCase& c = std::get<0>(GetParam());
    TempDir dir;
    const std::string table = kvtest::sampleTable(c.records);
    kvtest::writeFile(dir.path() / "table.xml", table);
    Kvterm term("127.0.0." + std::to_string(std::get<1>(GetParam())), dir.path() / "data");

    std::vector<std::string> args = {"upload", (dir.path() / "table.xml").string(), "--quiet"};
    // With no --packet-size, kvhost picks its default size. In the DefaultSizeOnePacket case that
    // size sends 100 records as a single upload-all (0x13) request.
    if (c.packetSize != nullptr) args.insert(args.end(), {"--packet-size", c.packetSize});
    kvtest::RunResult result = kvhost(term.address(), args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    expectInOrder(result.out, {"Open -> true", "UploadTable -> true", "Close -> true"});
    // --quiet must leave stderr empty, so no progress lines are printed.
    EXPECT_TRUE(result.err.empty()) << result.err;

    // After the last packet, current-table.xml holds the reassembled table.
    EXPECT_EQ(kvtest::readFile(dir.path() / "data" / "current-table.xml"), table);
    std::string log = term.logAfter(1);
    EXPECT_NE(log.find(c.firstCommand), std::string::npos) << log;
    std::size_t packets = reportedPackets(result.out);
    EXPECT_GE(packets, c.minPackets) << result.out;
    // One request per packet: the terminal saw the first, the last and every
    // regular packet in between.
    std::size_t middle = packets > 2 ? packets - 2 : 0;
    // Every packet between the first (0x11) and the last (0x12) is a regular 0x10 upload. For
    // example, 50 packets give 48 regular ones. One packet (upload-all) or two packets (first and
    // last) give none.
    EXPECT_EQ(countOf(log, "0x10 upload "), middle) << log;
    // " upload" matches upload-first, upload, upload-last and upload-all alike. So this line
    // counts one log line per request, and that count must equal the reported packet count.
    EXPECT_EQ(countOf(log, " upload"), packets) << log;
}

// The sample rows hold Cyrillic and a surrogate pair each, so small packets
// cut through multi-byte characters all the time.
INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostUpload,
    testing::Values(
        std::make_tuple(UploadCase{"DefaultSizeOnePacket", 100, nullptr, "0x13 upload-all", 1}, 61),
        std::make_tuple(UploadCase{"SmallestPackets", 3, "2", "0x11 upload-first", 50}, 62),
        std::make_tuple(UploadCase{"OddSizeCutsPairs", 40, "7", "0x11 upload-first", 300}, 63),
        std::make_tuple(UploadCase{"TwoPackets", 10, "400", "0x11 upload-first", 2}, 64)),
    [](const auto& info) { return std::get<0>(info.param).name; });

// kvterm serves document.xml for downloads. The first run writes it to a file with -o. The second
// run has no -o and asks for the "Current" request by name.
TEST(KvhostDownload, WritesTheTerminalsDocumentToAFile) {
    TempDir dir;
    const std::string document = kvtest::sampleTable(200);
    kvtest::writeFile(dir.path() / "document.xml", document);
    // --document makes kvterm answer every download request with this file instead of its built-in
    // sample.
    Kvterm term("127.0.0.65", dir.path() / "data",
                {"--document", (dir.path() / "document.xml").string()});

    kvtest::RunResult toFile =
        kvhost(term.address(), {"download", "-o", (dir.path() / "out.xml").string()});
    ASSERT_EQ(toFile.status, 0) << toFile.out << toFile.err;
    EXPECT_EQ(kvtest::readFile(dir.path() / "out.xml"), document);
    // A download to a file prints the usual report on stdout.
    expectInOrder(toFile.out, {"Open -> true", "DownloadTable -> true", "Close -> true"});

    // To stdout, the table alone: the report moves to stderr.
    kvtest::RunResult toStdout = kvhost(term.address(), {"download", "--request", "Current"});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    // stdout must be the document and nothing else, so it can be redirected straight into a file.
    EXPECT_EQ(toStdout.out, document);
    EXPECT_NE(toStdout.err.find("DownloadTableEx(Current) -> true"), std::string::npos)
        << toStdout.err;
    // The log shows that the first run, which named no request, asked for "Default".
    expectInOrder(term.logAfter(2), {"0x80 download \"Default\"", "0x80 download \"Current\""});
}

// fail is kvterm's --fail value in the form command=code. command is the kvhost subcommand.
// failedCall is the report line of the call that fails. lastError is the "code: message" text that
// kvhost prints after GetLastError.
struct ErrorCase {
    const char* name;
    const char* fail;
    const char* command;
    const char* failedCall;
    const char* lastError;
};

// The tuple pairs an error case with the last octet of its own loopback address.
class KvhostErrors : public testing::TestWithParam<std::tuple<ErrorCase, int>> {};

TEST_P(KvhostErrors, TerminalErrorReplyIsReportedWithTheDriversCodeAndMessage) {
    const ErrorCase& c = std::get<0>(GetParam());
    TempDir dir;
    kvtest::writeFile(dir.path() / "table.xml", kvtest::sampleTable(50));
    Kvterm term("127.0.0." + std::to_string(std::get<1>(GetParam())), dir.path() / "data",
                {"--fail", c.fail});

    // Upload needs a table file. With packet size 100, the 50 records go in several packets, so a
    // failing 0x10 hits the first regular packet, which is packet 2.
    std::vector<std::string> args = {c.command};
    if (std::string(c.command) == "upload") {
        args.insert(args.end(),
                    {(dir.path() / "table.xml").string(), "--packet-size", "100", "--quiet"});
    }
    if (std::string(c.command) == "download")
        args.insert(args.end(), {"-o", (dir.path() / "out.xml").string()});
    kvtest::RunResult result = kvhost(term.address(), args);
    // Exit status 1 marks a call that the terminal refused.
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // The library's record of the terminal's reply follows the driver's code.
    const std::string terminalCode = std::string(c.fail).substr(std::string(c.fail).find('=') + 1);
    // terminalCode is the text after '=' in the --fail value: "0x80=1" gives "1". The library's
    // code can differ from it; in the NoDocuments case, terminal code 1 is reported as driver code
    // 5.
    expectInOrder(result.out, {c.failedCall, std::string("GetLastError -> ") + c.lastError,
                               "  Has Error1: " + terminalCode + "\n"});
    // stderr names the failure with the same library code and message.
    EXPECT_NE(result.err.find(std::string("failed: error ") + c.lastError), std::string::npos)
        << result.err;
    // A refused download writes no output file. The other commands never name one.
    EXPECT_FALSE(fs::exists(dir.path() / "out.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostErrors,
    testing::Values(
        std::make_tuple(ErrorCase{"NoDocuments", "0x80=1", "download", "DownloadTable -> false",
                                  "5: Нет документов для выгрузки"},
                        66),
        std::make_tuple(ErrorCase{"NoData", "0x80=0", "download", "DownloadTable -> false",
                                  "4: Нет данных"},
                        67),
        std::make_tuple(ErrorCase{"NoCurrentDocument", "0x40=2", "clear", "ClearTable -> false",
                                  "6: Не выбран текущий документ на устройстве"},
                        68),
        std::make_tuple(ErrorCase{"ProtocolErrorOnTest", "0x20=3", "test", "DeviceTest -> false",
                                  "7: Ошибка протокола"},
                        69),
        std::make_tuple(ErrorCase{"ProtocolErrorMidUpload", "0x10=3", "upload",
                                  "UploadTable(packet 2 of", "7: Ошибка протокола"},
                        70)),
    [](const auto& info) { return std::get<0>(info.param).name; });

TEST(KvhostErrorsNoTerminal, OpenFailsWhenNothingListens) {
    // Nothing ever listens on this address.
    kvtest::RunResult result = kvhost("127.0.0.79", {"clear"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Open -> false"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("GetLastError -> 3: Нет соединения"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("ClearTable"), std::string::npos)
        << "nothing is sent without a connection";
    EXPECT_NE(result.err.find("does a terminal listen at 127.0.0.79 port 9004? kvhost --address "
                              "127.0.0.79 doctor tells more"),
              std::string::npos)
        << result.err;
}

TEST(KvhostDescribe, PrintsVersionDescriptionAndSettings) {
    // The address is the same unused one as above. Status 0 is consistent with describe needing no
    // terminal.
    kvtest::RunResult result = kvhost("127.0.0.79", {"describe"});
    // The report shows the driver's version and description, the interface revision, and the
    // parameter table, which includes the Address parameter.
    ASSERT_EQ(result.status, 0) << result.err;
    expectInOrder(
        result.out,
        {"(class ZEZaraviru, GetInfo 2000)", "GetVersion -> \"2.60\"", "GetDescription -> true",
         "description: \"Korvanta: Терминалы сбора данных1/ПО KV:Fieldpad\"",
         "interface revision: 2000", "integration library: false", "main driver installed: true",
         "GetParameters -> true", "<Parameter Name=\"Address\" Caption=\"Адрес устройства\""});
    // describe never touches the terminal.
    EXPECT_EQ(result.out.find("SetParameter"), std::string::npos);
}

// kvterm holds its reply for 300 ms and sends a keep-alive every 40 ms in the meantime. kvhost
// must keep waiting through those frames and still report the test as passed.
TEST(KvhostSlowTerminal, WaitsThroughKeepAlives) {
    TempDir dir;
    Kvterm term("127.0.0.71", dir.path(), {"--delay", "300", "--keepalive-interval", "40"});
    kvtest::RunResult result = kvhost(term.address(), {"test"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("DeviceTest -> true"), std::string::npos);
    // kvterm prints its line for the test request, which shows that it answered.
    EXPECT_TRUE(term.process().waitForOutput("0x20 test -> (", kvtest::kStartTimeout));
}

}  // namespace
