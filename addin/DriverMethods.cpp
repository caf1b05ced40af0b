// The fourteen driver methods. Each starts with its result already set to
// true by CallAsFunc and writes its own outcome.
#include <cstring>
#include <string>

#include "AddInNative.h"
#include "LogToFile.h"
#include "Protocol.h"
#include "Texts.h"
#include "U16String.h"
#include "utf.h"

using hostvalue::setBool;
using hostvalue::setInt;

namespace {

// With 260 bytes, an address can be at most 259 bytes plus its closing zero; SetParameter checks
// against this.
constexpr std::size_t kAddressCapacity = sizeof(CAddInNative::address);

enum class PacketMark { first, middle, last };

// True when `mark` is a leading part (at least one unit) of `word`.
bool isLeadingPartOf(std::u16string_view mark, std::u16string_view word) {
    // "fi" is a leading part of "first". "firsts" is not, being longer, and the empty mark is
    // never a leading part.
    return !mark.empty() && mark.size() <= word.size() && word.substr(0, mark.size()) == mark;
}

// The host marks the packets of one table "first", then anything, then
// "last"; any leading part of those words counts, and an empty mark starts.
PacketMark classifyMark(std::u16string_view mark) {
    // The comparison is unit by unit: "" and "f" give first, "la" gives last, while "x" and "F"
    // give middle.
    if (mark.empty() || isLeadingPartOf(mark, u"first")) return PacketMark::first;
    if (isLeadingPartOf(mark, u"last")) return PacketMark::last;
    return PacketMark::middle;
}

}  // namespace

void CAddInNative::reportBadInput(_tVariant* result, const char* what) {
    LogToFile::log("ERROR ", what);
    // Here the protocol-error code is stored for GetLastError; the call itself reports false.
    lastError = texts::kProtocolError;
    setBool(result, false);
}

void CAddInNative::GetVersion(_tVariant* result) {
    pack(result, texts::kVersion);
}

void CAddInNative::GetDescription(const HostParams& params) {
    // A parameter the host did not pass comes back null from at(), and pack, setInt and setBool
    // then skip it.
    pack(params.at(1), texts::kClassName);
    pack(params.at(2), texts::kDescription);
    pack(params.at(3), texts::kEquipmentType);
    setInt(params.at(4), texts::kDescriptionNumber);
    setBool(params.at(5), false);
    setBool(params.at(6), true);
    pack(params.at(7), texts::kDownloadUrl);
}

void CAddInNative::GetLastError(_tVariant* result, const HostParams& params) {
    // The code is cleared at the end, so a second call in a row reports kNoError.
    const std::int32_t code = lastError;
    // Terminal codes above 3 give driver codes past the table's end.
    const char* message = code >= 0 && code < texts::kErrorCount
                              ? texts::ERR[code]
                              : texts::ERR[texts::kProtocolError];
    LogToFile::log("_errno=", code, ", desc: ", message);
    pack(params.at(1), message);
    setInt(result, code);
    lastError = texts::kNoError;
}

void CAddInNative::GetParameters(const HostParams& params) {
    pack(params.at(1), texts::kSettingsXml);
}

void CAddInNative::SetParameter(const HostParams& params) {
    std::optional<std::string> name = params.utf8(1);
    // Any other setting name, or a name that is not text, is ignored, and the host still gets
    // true.
    if (!name || *name != texts::kAddressSetting) return;
    std::optional<std::string> value = params.utf8(2);
    if (!value) {
        LogToFile::log("ERROR SetParameter: the value of ", *name,
                       " is not text; the address stays ", address);
        return;
    }
    LogToFile::log("Set address ", *name, ", ", *value);
    // An address of 259 bytes fits with its closing zero; 260 bytes or more keeps the old address.
    if (value->size() >= kAddressCapacity) {
        LogToFile::log("ERROR SetParameter: the address is ", value->size(),
                       " bytes long, at most ", kAddressCapacity - 1, " fit; the address stays ",
                       address);
        return;
    }
    // The + 1 also copies the closing zero.
    std::memcpy(address, value->c_str(), value->size() + 1);
    LogToFile::log("Address set to :", address);
}

void CAddInNative::GetAdditionalActions(const HostParams& params) {
    pack(params.at(1), texts::kActionsXml);
}

void CAddInNative::Open(_tVariant* result) {
    // Open resets the upload sequence, so a "last" mark after it sends CMD_UPLOAD_ALL until a
    // "first" has been seen.
    uploadStarted = 0;
    // A link that is already open is reused; open() runs only when the handle is -1.
    bool connected = socket.handle != -1 || open();
    setBool(result, connected);
    notifyHostConnection();
}

void CAddInNative::Close(_tVariant* result) {
    close();
    setBool(result, true);
}

void CAddInNative::DeviceTest(_tVariant* result) {
    setBool(result, false);
    // If the link cannot be opened, the result stays false.
    if (socket.handle != -1 || open()) {
        setBool(result, sendCommand(protocol::CMD_TEST, nullptr, 0, nullptr));
    }
    // The test always leaves the link closed, also one that was open before.
    close();
    notifyHostConnection();
}

void CAddInNative::UploadTable(_tVariant* result, const HostParams& params) {
    // The whole text is known to be valid before the header goes out: the
    // terminal must never get a table that stops halfway.
    const std::optional<HostParams::ScannedText> table = params.scannedText(2);
    // A missing parameter, a value that is not text, or malformed UTF-16 all end here, before
    // anything goes out.
    if (!table || !table->scan.ok) {
        reportBadInput(result, "UploadTable: the table is not valid text; nothing sent");
        return;
    }
    // The frame announces the text's UTF-8 byte count, not its UTF-16 unit count.
    const std::uint64_t length = countedUtf8Length(table->scan.bytes);
    // refuseUnannounceable has already logged the problem and set the error code; only the result
    // is set here.
    if (refuseUnannounceable(length, "UploadTable")) {
        setBool(result, false);
        return;
    }
    if (!prepareTextPiece()) {
        LogToFile::log("ERROR UploadTable: no memory for the table's UTF-8 form");
        lastError = texts::kNetworkError;
        setBool(result, false);
        return;
    }
    // A missing or non-text mark counts as empty, which classifies as first.
    std::u16string_view mark = params.text(3).value_or(std::u16string_view());
    std::uint8_t command = protocol::CMD_UPLOAD;
    switch (classifyMark(mark)) {
        case PacketMark::first:
            uploadStarted = 1;
            command = protocol::CMD_UPLOAD_FIRST;
            break;
        case PacketMark::last:
            // uploadStarted is set only by a "first" mark and cleared only by Open. A "last" mark
            // without a preceding "first" sends the whole table as one packet.
            command = uploadStarted == 1 ? protocol::CMD_UPLOAD_LAST : protocol::CMD_UPLOAD_ALL;
            break;
        case PacketMark::middle: break;
    }
    RequestPayload payload;
    payload.text = table->units;
    // Only the units the scan accepted are sent; sendText converts them to UTF-8 one piece at a
    // time.
    payload.textUnits = table->scan.units;
    payload.length = length;
    setBool(result, sendCommand(command, payload, nullptr));
}

void CAddInNative::DownloadTable(_tVariant* result, const HostParams& params) {
    static constexpr char kDefaultRequest[] = "Default";
    // sizeof includes the closing zero, so subtracting 1 sends the 7 bytes of "Default".
    downloadInto(result, params, "DownloadTable",
                 reinterpret_cast<const unsigned char*>(kDefaultRequest),
                 sizeof kDefaultRequest - 1);
}

void CAddInNative::DownloadTableEx(_tVariant* result, const HostParams& params) {
    std::optional<std::string> request = params.utf8(3);
    // A missing request, a value that is not text, or malformed UTF-16 sends nothing.
    if (!request) {
        reportBadInput(result, "DownloadTableEx: the request is not valid text; nothing sent");
        return;
    }
    LogToFile::log("Param is ", *request);
    downloadInto(result, params, "DownloadTableEx",
                 reinterpret_cast<const unsigned char*>(request->data()), request->size());
}

void CAddInNative::downloadInto(_tVariant* result, const HostParams& params, const char* method,
                                const unsigned char* request, std::size_t requestLength) {
    ByteBuffer payload;
    // On a failed send, lastError stays as sendCommand left it; only the result is set here.
    if (!sendCommand(protocol::CMD_DOWNLOAD, request, requestLength, &payload)) {
        setBool(result, false);
        return;
    }
    // A reply with no bytes is reported as no data.
    if (payload.empty()) {
        lastError = texts::kNoData;
        setBool(result, false);
        return;
    }
    const char* bytes = reinterpret_cast<const char*>(payload.data());
    // Scanning first gives the exact number of UTF-16 units, so the host block can be sized before
    // decoding.
    utf::Utf8Scan scan = utf::scanUtf8(bytes, payload.size());
    if (!scan.ok) {
        LogToFile::log("ERROR ", method,
                       ": the terminal sent text that is not valid UTF-8 at byte ",
                       scan.errorOffset, "; nothing delivered");
        lastError = texts::kProtocolError;
        setBool(result, false);
        return;
    }
    setBool(result, true);
    // Decoded straight into the host's block: no second copy of a large table.
    _tVariant* table = params.at(2);
    char16_t* block = nullptr;
    if (table != nullptr) {
        // The block holds the units plus a closing zero: 3 units need 8 bytes. A size the host
        // cannot take comes back null.
        block = static_cast<char16_t*>(allocateHostMemory(hostvalue::textBlockBytes(scan.units)));
        hostvalue::setTextPointer(table, block);
    }
    // This covers both a missing parameter 2 and a block the host refused.
    if (block == nullptr) {
        setBool(result, false);
        lastError = texts::kNoData;
        return;
    }
    utf::decodeUtf8(bytes, scan.bytes, block);
    // The closing zero goes into the extra unit that textBlockBytes reserved.
    block[scan.units] = u'\0';
    // The type and length are set only after the text is fully decoded into the block.
    hostvalue::setTextType(table);
    hostvalue::setTextLength(table, static_cast<std::uint32_t>(scan.units));
}

void CAddInNative::ClearTable(_tVariant* result) {
    setBool(result, sendCommand(protocol::CMD_CLEAR, nullptr, 0, nullptr));
}
