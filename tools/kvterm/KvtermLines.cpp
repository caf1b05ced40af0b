/*
 * Turns kvterm's events into single stdout lines, and reads request lines back into the same
 * RequestLine structure, so that a line and its parse stay in step. formatRequestLine builds the
 * text from a RequestLine with hex2, hex8, showPayload and faultDetail. parseRequestLine undoes it
 * with LineReader, a cursor that walks the text from left to right and stays failed after its
 * first mismatch, so a chain of reads needs only one check at the end. parseFaultDetail mirrors
 * faultDetail case for case. kindOfLine sorts any printed line by trying the fixed prefixes and
 * exact lines before attempting a full request parse.
 */
#include "KvtermLines.h"

#include "TerminalProtocol.h"

#include <cstdio>

namespace kvlines {

namespace {

// Pieces that formatRequestLine writes and parseRequestLine looks for, kept in one place so that
// both sides use the same text.
constexpr std::string_view kArrow = " ->";
constexpr std::string_view kNotApplied = " (not applied)";
constexpr std::string_view kConnectionBroke = "; the connection broke";
constexpr std::string_view kListeningPrefix = "kvterm: listening on ";
constexpr std::string_view kConnectionFromPrefix = "connection from ";

// A download's request text is shown up to this many characters.
constexpr std::size_t kShownRequestText = 60;

// Always "0x" and two lower-case digits, for example 18 gives "0x12", which is exactly what
// LineReader::hex(value, 2) accepts back.
std::string hex2(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", unsigned{value});
    return text;
}

// Eight lower-case digits with "0x", for example 1 gives "0x00000001", matching
// LineReader::hex(value, 8).
std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Reads a line from left to right; every step either takes what it expects
// or leaves the reader failed.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}

    bool ok() const { return ok_; }
    // Only a reader that has not failed and has consumed everything is at its end, so a failed
    // reader never passes the final check of a parse.
    bool atEnd() const { return ok_ && rest_.empty(); }
    std::string_view rest() const { return rest_; }

    // False once the reader has failed, so optional parts tested with peek are skipped after an
    // earlier mismatch rather than read from a bad position.
    bool peek(std::string_view word) const { return ok_ && rest_.substr(0, word.size()) == word; }

    // On a mismatch nothing is consumed and the reader fails, so every later step of the chain
    // becomes a no-op.
    LineReader& literal(std::string_view word) {
        if (peek(word)) {
            rest_.remove_prefix(word.size());
        } else {
            ok_ = false;
        }
        return *this;
    }

    // Decimal digits, no sign, at most `max`.
    template <typename Number>
    LineReader& decimal(Number& value, std::uint64_t max = static_cast<Number>(~Number{0})) {
        std::uint64_t read = 0;
        std::size_t digits = 0;
        // Stops at the first non-digit. The overflow test runs before each digit is added: with
        // max 255 and 25 read, a '6' fails because 6 > 255 - 250, so "256" is rejected rather than
        // wrapped.
        while (ok_ && digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') {
            unsigned digit = static_cast<unsigned>(rest_[digits] - '0');
            if (read > max / 10 || digit > max - read * 10) {
                ok_ = false;
                break;
            }
            read = read * 10 + digit;
            ++digits;
        }
        // An empty run of digits fails, and the value and the cursor change only on success.
        if (digits == 0) ok_ = false;
        if (ok_) {
            value = static_cast<Number>(read);
            rest_.remove_prefix(digits);
        }
        return *this;
    }

    // "0x" and exactly `width` lower-case hexadecimal digits, as kvterm prints them.
    template <typename Number>
    LineReader& hex(Number& value, std::size_t width) {
        literal("0x");
        // Requires all `width` digits to be present; upper-case digits count as invalid, so only
        // kvterm's own spelling parses.
        if (!ok_ || rest_.size() < width) {
            ok_ = false;
            return *this;
        }
        std::uint64_t read = 0;
        for (std::size_t i = 0; i < width; ++i) {
            char c = rest_[i];
            unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                             : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                    : 16;
            if (digit == 16) {
                ok_ = false;
                return *this;
            }
            read = read * 16 + digit;
        }
        value = static_cast<Number>(read);
        rest_.remove_prefix(width);
        return *this;
    }

private:
    std::string_view rest_;
    bool ok_ = true;
};

// True for an empty tail, and false whenever the tail is longer than the text.
bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Writes the part of a fault line after "fault NAME: ". Only the fields that belong to the kind
// are printed, and parseFaultDetail reads each form back.
std::string faultDetail(const FaultReport& fault) {
    switch (fault.kind) {
        case FaultKind::HangUpBeforeReply: return "hung up";
        case FaultKind::HangUpInHeader:
        case FaultKind::HangUpInPayload:
            // For example bytesSent 2 and bytesDue 5 in the header give "2 of 5 header bytes sent,
            // then hung up".
            return std::to_string(fault.bytesSent) + " of " + std::to_string(fault.bytesDue) +
                   (fault.kind == FaultKind::HangUpInHeader ? " header" : " payload") +
                   " bytes sent, then hung up";
        case FaultKind::ErrorReply:
            // The code is printed both in decimal and in hex; parseFaultDetail insists that the
            // two agree.
            return "code " + std::to_string(fault.code) + " (" + hex8(fault.code) +
                   "), length field " + std::to_string(fault.lengthField);
        case FaultKind::KeepAliveBurst: {
            std::string detail =
                std::to_string(fault.keepAliveLengths.size()) + " frames, length fields";
            for (std::uint32_t length : fault.keepAliveLengths)
                detail += " " + std::to_string(length);
            return detail;
        }
        case FaultKind::Delay: return std::to_string(fault.delayMs) + " ms";
        case FaultKind::OtherCommand:
            return hex2(fault.command) + " with " + std::to_string(fault.payloadSize) +
                   " payload bytes";
    }
    // Reached only for a value outside the enumerators; it yields an empty detail.
    return {};
}

// Returns nothing unless `detail` is exactly the text that faultDetail would write for `kind`.
// Fields that the kind does not use stay zero, which operator== relies on when comparing with a
// report built by kvterm.
std::optional<FaultReport> parseFaultDetail(FaultKind kind, std::string_view detail) {
    FaultReport fault;
    fault.kind = kind;
    LineReader in(detail);
    switch (kind) {
        case FaultKind::HangUpBeforeReply: in.literal("hung up"); break;
        case FaultKind::HangUpInHeader:
        case FaultKind::HangUpInPayload:
            in.decimal(fault.bytesSent).literal(" of ").decimal(fault.bytesDue);
            in.literal(kind == FaultKind::HangUpInHeader ? " header" : " payload");
            in.literal(" bytes sent, then hung up");
            break;
        case FaultKind::ErrorReply: {
            std::uint32_t again = 0;
            in.literal("code ").decimal(fault.code).literal(" (").hex(again, 8);
            in.literal("), length field ").decimal(fault.lengthField);
            // Rejects a line whose hex code does not match its decimal code, for example "code 5
            // (0x00000006)".
            if (again != fault.code) return std::nullopt;
            break;
        }
        case FaultKind::KeepAliveBurst: {
            std::size_t count = 0;
            // The announced frame count is capped at 65536, and the loop stops at the first
            // unreadable length, so a bad count cannot drive a long loop.
            in.decimal(count, 1u << 16).literal(" frames, length fields");
            for (std::size_t i = 0; i < count && in.ok(); ++i) {
                std::uint32_t length = 0;
                in.literal(" ").decimal(length);
                fault.keepAliveLengths.push_back(length);
            }
            break;
        }
        case FaultKind::Delay: in.decimal(fault.delayMs).literal(" ms"); break;
        case FaultKind::OtherCommand:
            in.hex(fault.command, 2).literal(" with ").decimal(fault.payloadSize);
            in.literal(" payload bytes");
            break;
    }
    // Trailing text after the expected form makes the whole detail invalid.
    if (!in.atEnd()) return std::nullopt;
    return fault;
}

}  // namespace

const char* faultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::HangUpBeforeReply: return "hang-up-before-reply";
        case FaultKind::HangUpInHeader: return "hang-up-in-header";
        case FaultKind::HangUpInPayload: return "hang-up-in-payload";
        case FaultKind::ErrorReply: return "error-reply";
        case FaultKind::KeepAliveBurst: return "keep-alive-burst";
        case FaultKind::Delay: return "delay";
        case FaultKind::OtherCommand: return "other-command";
    }
    return "?";
}

// Linear search over kFaultKinds; names must match exactly, including case.
std::optional<FaultKind> faultNamed(std::string_view name) {
    for (FaultKind kind : kFaultKinds) {
        if (name == faultName(kind)) return kind;
    }
    return std::nullopt;
}

// Compares every field, including those that the kind leaves unused, so two reports are equal only
// when those fields are also zero on both sides.
bool FaultReport::operator==(const FaultReport& other) const {
    return kind == other.kind && bytesSent == other.bytesSent && bytesDue == other.bytesDue &&
           code == other.code && lengthField == other.lengthField &&
           keepAliveLengths == other.keepAliveLengths && delayMs == other.delayMs &&
           command == other.command && payloadSize == other.payloadSize;
}

bool RequestLine::operator==(const RequestLine& other) const {
    return number == other.number && command == other.command &&
           payloadShown == other.payloadShown && keepAlives == other.keepAlives &&
           fault == other.fault && ending == other.ending && errorCode == other.errorCode &&
           note == other.note;
}

// For a download, keeps at most the first 60 bytes and turns bytes below 0x20 into '?', while
// bytes from 0x80 up pass unchanged. A 70-byte text shows its first 60 bytes followed by `..."`.
// For any other command, only the size is shown, and an empty payload shows nothing.
std::string showPayload(std::uint8_t command, std::string_view payload) {
    if (command == kvproto::kDownload) {
        std::string shown = "\"";
        for (char c : payload.substr(0, kShownRequestText)) {
            shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
        return shown + (payload.size() > kShownRequestText ? "...\"" : "\"");
    }
    return payload.empty() ? std::string() : std::to_string(payload.size()) + " bytes";
}

// Builds "[#N ]0xCC name [payload] ->" and then the outcome. NotApplied and ConnectionBroke end
// the line right after the fault. Otherwise ";" separates a fault from the reply, for example "#18
// 0x20 test -> fault delay: 120 ms; 0x20", and a non-empty note goes last in parentheses.
std::string formatRequestLine(const RequestLine& line) {
    std::string text;
    if (line.number) text = "#" + std::to_string(*line.number) + " ";
    text += hex2(line.command) + " " + kvproto::commandName(line.command);
    if (!line.payloadShown.empty()) text += " " + line.payloadShown;
    text += kArrow;
    if (line.keepAlives) text += " (" + std::to_string(*line.keepAlives) + " keep-alive)";
    if (line.fault) {
        text +=
            std::string(" fault ") + faultName(line.fault->kind) + ": " + faultDetail(*line.fault);
    }
    switch (line.ending) {
        case Ending::NotApplied: return text += kNotApplied;
        case Ending::ConnectionBroke: return text += kConnectionBroke;
        case Ending::Reply:
        case Ending::ErrorReply: break;
    }
    if (line.fault) text += ";";
    text += line.ending == Ending::ErrorReply ? " error " + std::to_string(line.errorCode)
                                              : " " + hex2(line.command);
    if (!line.note.empty()) text += " (" + line.note + ")";
    return text;
}

// Splits the line at its last arrow. The request side is checked against the command's own name,
// and the outcome side is read optional part by optional part in the order that formatRequestLine
// writes them.
std::optional<RequestLine> parseRequestLine(std::string_view text) {
    // A download's request text may hold anything, the arrow included; what
    // follows the arrow never does.
    std::size_t arrow = text.rfind(kArrow);
    if (arrow == std::string_view::npos) return std::nullopt;

    RequestLine line;
    LineReader request(text.substr(0, arrow));
    // The "#N" prefix is optional; when present it must be digits followed by one space.
    if (request.peek("#")) {
        std::uint64_t number = 0;
        request.literal("#").decimal(number).literal(" ");
        line.number = number;
    }
    request.hex(line.command, 2).literal(" ");
    if (!request.ok()) return std::nullopt;
    // The name must be the one that kvproto gives for the parsed command byte, so a line whose
    // byte and name disagree is rejected.
    request.literal(kvproto::commandName(line.command));
    if (!request.atEnd()) {
        request.literal(" ");
        // A space with nothing after it is rejected, because formatRequestLine writes no space for
        // an empty payloadShown.
        if (!request.ok() || request.rest().empty()) return std::nullopt;
        line.payloadShown = std::string(request.rest());
    }
    if (!request.ok()) return std::nullopt;

    LineReader outcome(text.substr(arrow + kArrow.size()));
    if (outcome.peek(" (")) {
        std::uint32_t keepAlives = 0;
        outcome.literal(" (").decimal(keepAlives).literal(" keep-alive)");
        line.keepAlives = keepAlives;
    }
    if (outcome.peek(" fault ")) {
        outcome.literal(" fault ");
        std::string_view rest = outcome.rest();
        std::size_t colon = rest.find(": ");
        if (colon == std::string_view::npos) return std::nullopt;
        std::optional<FaultKind> kind = faultNamed(rest.substr(0, colon));
        if (!kind) return std::nullopt;
        rest.remove_prefix(colon + 2);

        // Fault details hold no ';', so the first one ends the detail.
        std::string_view detail;
        // The ending must fit the kind. "(not applied)" is accepted only after faults that replace
        // the reply, "the connection broke" only after a burst or a delay, and a burst or delay
        // that continues needs a ';' before the reply.
        if (endsWith(rest, kNotApplied) && !endsInGenuineReply(*kind)) {
            line.ending = Ending::NotApplied;
            detail = rest.substr(0, rest.size() - kNotApplied.size());
        } else if (endsWith(rest, kConnectionBroke) && endsInGenuineReply(*kind)) {
            line.ending = Ending::ConnectionBroke;
            detail = rest.substr(0, rest.size() - kConnectionBroke.size());
        } else if (endsInGenuineReply(*kind)) {
            std::size_t semicolon = rest.find(';');
            if (semicolon == std::string_view::npos) return std::nullopt;
            detail = rest.substr(0, semicolon);
        } else {
            return std::nullopt;
        }
        line.fault = parseFaultDetail(*kind, detail);
        if (!line.fault) return std::nullopt;
        // A NotApplied or ConnectionBroke line ends right after its detail, with no reply part.
        if (line.ending != Ending::Reply) return line;
        // Resumes right after the detail, so the next character must be the ';' that
        // formatRequestLine puts before the reply.
        outcome = LineReader(rest.substr(detail.size()));
        outcome.literal(";");
    }

    if (outcome.peek(" error ")) {
        line.ending = Ending::ErrorReply;
        outcome.literal(" error ").decimal(line.errorCode);
    } else {
        std::uint8_t replied = 0;
        outcome.literal(" ").hex(replied, 2);
        // The reply byte must repeat the request's own command; "0x20 test -> 0x40" is not a valid
        // line.
        if (outcome.ok() && replied != line.command) return std::nullopt;
    }
    if (outcome.peek(" (")) {
        std::string_view note = outcome.rest().substr(2);
        // Everything after " (" up to a final ')' is the note, so the note may itself contain
        // parentheses. "()" is rejected because formatRequestLine writes nothing for an empty
        // note.
        if (!endsWith(note, ")") || note.size() < 2) return std::nullopt;
        line.note = std::string(note.substr(0, note.size() - 1));
        return line;
    }
    if (!outcome.atEnd()) return std::nullopt;
    return line;
}

std::string listeningLine(const std::string& address, std::uint16_t port,
                          const std::string& dataDir) {
    return std::string(kListeningPrefix) + address + ":" + std::to_string(port) + ", data in " +
           dataDir;
}

std::string connectionFromLine(const std::string& peerAddress, std::uint16_t peerPort) {
    return std::string(kConnectionFromPrefix) + peerAddress + ":" + std::to_string(peerPort);
}

std::string overLimitLine(std::uint8_t command, std::uint32_t length, std::uint32_t limit) {
    return hex2(command) + " " + kvproto::commandName(command) + " announces " +
           std::to_string(length) + " bytes, over the limit of " + std::to_string(limit) +
           "; closing the connection";
}

// Prefix and exact-line checks come before the full request parse, so that a listening or
// connection line is never tried as a request; anything unrecognised is Other.
LineKind kindOfLine(std::string_view text) {
    if (text.substr(0, kListeningPrefix.size()) == kListeningPrefix) return LineKind::Listening;
    if (text.substr(0, kConnectionFromPrefix.size()) == kConnectionFromPrefix)
        return LineKind::ConnectionFrom;
    if (text == kConnectionClosedLine) return LineKind::ConnectionClosed;
    if (text == kStoppedLine) return LineKind::Stopped;
    if (parseRequestLine(text)) return LineKind::Request;
    return LineKind::Other;
}

}  // namespace kvlines
