// A reply payload is received into a buffer that grows as the bytes arrive.
// Where the system refuses to move pages (valgrind, some sandboxes), each
// growth takes a fresh mapping and a copy: the host must still get every byte.
#include <algorithm>
#include <string>
#include <vector>

#include "Fixture.h"
#include "RefusingRemap.h"
#include "TerminalPeer.h"

using namespace kvtest;

namespace {

constexpr long kOpen = 5;
constexpr long kDownloadTable = 11;

}  // namespace

class ReplyBuffer : public HostTest {};

TEST_F(ReplyBuffer, ALargeDownloadArrivesWholeWhenTheSystemRefusesToMovePages) {
    // Every record differs, so that a copy that is short, shifted or missing
    // shows in the text; about 9 MiB, a buffer that grows several times.
    std::string document = "<Table>";
    for (int i = 0; document.size() < (9u << 20); ++i) {
        document += "<Record BarCode=\"" + std::to_string(4600000000000 + i) + "\" Name=\"Товар " +
                    std::to_string(i) + "\"/>";
    }
    document += "</Table>";
    const std::string address = "127.0.1.80";
    TerminalPeer terminal(address);
    terminal.setDownloadReply(document);
    component->setAddress(utf16(address));
    std::vector<Variant> none(1);
    ASSERT_TRUE(call(kOpen, none).boolean());

    const long before = refusedRemaps();
    std::vector<Variant> params(2);
    ASSERT_TRUE(call(kDownloadTable, params).boolean());
    EXPECT_GE(refusedRemaps() - before, 2) << "the buffer's growth did not reach this mremap";
    const std::string table = params[1].utf8();
    ASSERT_EQ(table.size(), document.size());
    // Not the texts themselves: megabytes of them in a failure say nothing.
    const auto differ = std::mismatch(table.begin(), table.end(), document.begin());
    EXPECT_TRUE(differ.first == table.end())
        << "the table differs from byte " << (differ.first - table.begin()) << " on";
}
