// The component object the host creates and drives through its tables of
// virtual operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ByteBuffer.h"
#include "HostValues.h"
#include "SockBase.h"
#include "host_api.h"

class CAddInNative final : public IComponentBase {
public:
    CAddInNative();
    ~CAddInNative();
    KV_HOST_DESTRUCTOR_OVERRIDE

    CAddInNative(const CAddInNative&) = delete;
    CAddInNative& operator=(const CAddInNative&) = delete;

    // The order of these declarations gives the order of the main table of
    // virtual operations, which the host calls by position.
    bool KV_HOST_CALL Init(void* connection) override;
    bool KV_HOST_CALL setMemManager(void* memoryManager) override;
    long KV_HOST_CALL GetInfo() override;
    void KV_HOST_CALL Done() override;

    bool KV_HOST_CALL RegisterExtensionAs(char16_t** name) override;
    long KV_HOST_CALL GetNProps() override;
    long KV_HOST_CALL FindProp(const char16_t* name) override;
    char16_t* KV_HOST_CALL GetPropName(long propNum, long propAlias) override;
    bool KV_HOST_CALL GetPropVal(long propNum, _tVariant* value) override;
    bool KV_HOST_CALL SetPropVal(long propNum, _tVariant* value) override;
    bool KV_HOST_CALL IsPropReadable(long propNum) override;
    bool KV_HOST_CALL IsPropWritable(long propNum) override;
    long KV_HOST_CALL GetNMethods() override;
    long KV_HOST_CALL FindMethod(const char16_t* name) override;
    char16_t* KV_HOST_CALL GetMethodName(long lMethodNum, long lMethodAlias) override;
    long KV_HOST_CALL GetNParams(long lMethodNum) override;
    bool KV_HOST_CALL GetParamDefValue(long lMethodNum, long paramNum, _tVariant* value) override;
    bool KV_HOST_CALL HasRetVal(long lMethodNum) override;
    bool KV_HOST_CALL CallAsProc(long lMethodNum, _tVariant* parameters, long count) override;
    bool KV_HOST_CALL CallAsFunc(long lMethodNum, _tVariant* result, _tVariant* parameters,
                                 long count) override;

    void KV_HOST_CALL SetLocale(const char16_t* locale) override;

    // Text into host memory: a copy of `text`, or null when the host refused.
    char16_t* pack(const char16_t* text);
    void pack(_tVariant* value, const char16_t* text);
    void pack(_tVariant* value, const char* text);

    // The terminal link.
    bool open();
    bool close();
    bool sendCommand(std::uint8_t command, const unsigned char* data, std::uint64_t length,
                     ByteBuffer* outData);

    // A request's payload: bytes as they are, or host text that goes out as
    // its UTF-8 form, converted piece by piece while it is sent.
    struct RequestPayload {
        const unsigned char* bytes = nullptr;
        const char16_t* text = nullptr;
        std::size_t textUnits = 0;  // of `text`, as utf::scanUtf16 accepted them
        std::uint64_t length = 0;   // bytes on the wire
    };
    bool sendCommand(std::uint8_t command, const RequestPayload& payload, ByteBuffer* outData);

    IMemoryManager* memoryManager = nullptr;
    IAddInDefBase* hostConnection = nullptr;
    std::int32_t lastError = 0;
    char address[260] = {};
    std::int32_t uploadStarted = 0;
    SockBase socket;

private:
    // Asks the host for `size` bytes; null (never an exception) when it refuses
    // or when no memory manager was handed over.
    void* allocateHostMemory(std::uint64_t size);
    void notifyHostConnection();
    void configureConnection();
    bool connectTo(const char* host);
    bool failTransport();
    bool failProtocol();
    bool failSilence(const char* what);
    bool failSend(const char* line);
    bool failEndedWhileIdle();
    // The UTF-8 length an upload announces: what the scan counted (a test
    // build may add to it).
    static std::uint64_t countedUtf8Length(std::uint64_t scanned);
    // Logs and sets code 7 when `length` bytes cannot be announced in one
    // frame; the caller then sends nothing.
    bool refuseUnannounceable(std::uint64_t length, const char* method);
    bool receivedSilence() const;
    bool sendPayload(const RequestPayload& payload);
    bool sendBytes(const unsigned char* data, std::uint64_t length);
    bool sendText(const char16_t* text, std::size_t units);
    // The buffer sendText converts into; false when no memory can be had.
    bool prepareTextPiece();

    // Driver methods; each writes its own outcome into `result`.
    void GetVersion(_tVariant* result);
    void GetDescription(const HostParams& params);
    void GetLastError(_tVariant* result, const HostParams& params);
    void GetParameters(const HostParams& params);
    void SetParameter(const HostParams& params);
    void GetAdditionalActions(const HostParams& params);
    void Open(_tVariant* result);
    void Close(_tVariant* result);
    void DeviceTest(_tVariant* result);
    void UploadTable(_tVariant* result, const HostParams& params);
    void DownloadTable(_tVariant* result, const HostParams& params);
    void DownloadTableEx(_tVariant* result, const HostParams& params);
    void ClearTable(_tVariant* result);

    void downloadInto(_tVariant* result, const HostParams& params, const char* method,
                      const unsigned char* request, std::size_t requestLength);
    void reportBadInput(_tVariant* result, const char* what);

    // The UTF-8 form of an upload's text, one piece at a time; kept between
    // packets, so that a long upload reuses the same few pages.
    ByteBuffer textPiece_;
    // The link's limit on unacknowledged data as the system took it, for the
    // line of a send the system ended; 0 where it refused the option.
    unsigned userTimeoutGivenMs_ = 0;
};
