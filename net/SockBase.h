#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// The platform's socket types, SocketHandle, GetTickCount and Sleep.
#include "SocketSystem.h"

// Reads a host text as a dotted IPv4 address without the resolver. Null or
// empty text is 0.0.0.0. The first number must be 1..255, each of the first
// three dots may follow at most 3 characters, and the numbers after them must
// be 0..255 (no digits count as 0); anything after the fourth number is
// ignored. Returns false when the text must go to the resolver instead.
bool readDottedAddress(const char* text, std::uint32_t* networkOrderAddress);

// The address a socket is made for: the dotted reading above, else the
// system's resolver (its first IPv4 address). False when neither gives one.
// Tools that check the way to the terminal call it too, so that they aim
// where the driver aims.
bool resolveHost(const char* host, std::uint32_t* networkOrderAddress);

// The part of an official host name after its first dot ("pc1.office.lan" ->
// "office.lan"); the whole name when there is no dot or nothing follows it.
const char* domainPartOf(const char* officialName);

// The socket operations. The order of declaration is the order of the
// virtual table and must not change.
class ISock {
public:
    virtual ~ISock() = default;
    virtual bool create(unsigned int, unsigned short port, const char* host, bool nonBlocking,
                        int protocol, int) = 0;
    virtual void setSockTimeout(unsigned int connectMs, unsigned int bindMs,
                                unsigned int acceptMs) = 0;
    virtual bool connect_s() = 0;
    virtual bool bind_s() = 0;
    virtual bool accept_s(SocketHandle listeningDescriptor) = 0;
    virtual bool listen_s(int backlog) = 0;
    virtual bool close() = 0;
    virtual int recv(unsigned char* buffer, unsigned int length, unsigned int timeoutMs) = 0;
    virtual int recvAny(unsigned char* buffer, unsigned int capacity) = 0;
    virtual int send(unsigned char* data, unsigned int length, unsigned int timeoutMs) = 0;
    virtual bool waitForWriteData(int timeoutMs) = 0;
    virtual bool waitForRecieveData(int timeoutMs) = 0;
    virtual bool setSockOpt(int level, int option, const void* value, int length) = 0;
    virtual bool getSockName() = 0;
    virtual bool getHostName(char* buffer, int size) = 0;
    virtual hostent* getHostInformation(char* name) = 0;
    virtual char* getDomainName() = 0;
    virtual bool isAlive() = 0;
    virtual bool bonnected() = 0;
    virtual bool binded() = 0;
    virtual bool listened() = 0;
    virtual bool accepted() = 0;
    virtual void clearError() = 0;
    virtual int getError() = 0;
    virtual int getWSAError() = 0;
    virtual void setError(int code) = 0;
    virtual bool init() = 0;
    virtual bool deinit() = 0;
};

// One IPv4 socket. The fields are public because the owner reads `handle`
// (-1: no socket open) and `errorCode` (the first failure since the last
// clear, 0 for none).
class SockBase : public ISock {
public:
    SockBase();
    ~SockBase() override;
    SockBase(const SockBase&) = delete;
    SockBase& operator=(const SockBase&) = delete;

    bool create(unsigned int, unsigned short port, const char* host, bool nonBlocking, int protocol,
                int) override;
    bool createInternal(unsigned int, unsigned short port, const char* host, int* protocol,
                        int* socketType);
    void setSockTimeout(unsigned int connectMs, unsigned int bindMs,
                        unsigned int acceptMs) override;
    bool connect_s() override;
    bool bind_s() override;
    bool accept_s(SocketHandle listeningDescriptor) override;
    bool listen_s(int backlog) override;
    bool close() override;
    int recv(unsigned char* buffer, unsigned int length, unsigned int timeoutMs) override;
    int recvAny(unsigned char* buffer, unsigned int capacity) override;
    int send(unsigned char* data, unsigned int length, unsigned int timeoutMs) override;
    bool waitForWriteData(int timeoutMs) override;
    bool waitForRecieveData(int timeoutMs) override;
    bool setSockOpt(int level, int option, const void* value, int length) override;
    bool getSockName() override;
    bool getHostName(char* buffer, int size) override;
    hostent* getHostInformation(char* name) override;
    char* getDomainName() override;
    bool isAlive() override;
    bool bonnected() override;
    bool binded() override;
    bool listened() override;
    bool accepted() override;
    void clearError() override;
    int getError() override;
    int getWSAError() override;
    void setError(int code) override;
    bool init() override;
    bool deinit() override;

    sockaddr_in sockAddr;
    volatile SocketHandle handle;
    std::unique_ptr<char[]> hostNameBuffer;
    std::unique_ptr<char[]> domainNameBuffer;
    int wsaErrorCode;
    int errorCode;
    std::atomic<bool> created;
    std::mutex receiveMutex;
    std::mutex sendMutex;
    unsigned int connectTimeout;
    unsigned int bindTimeout;
    unsigned int acceptTimeout;

    // Whether the recorded send or receive failure was the system giving the
    // connection up (its user timeout or keep-alive probes ran out), which
    // the error code alone does not tell from other failures.
    bool systemTimedOut() const;

private:
    bool socketLayerStarted_ = false;
    bool systemTimedOut_ = false;

    void shutAndClose();
    bool fillSockAddr(unsigned short port, const char* host);
    bool waitReady(bool forWriting, int timeoutMs, int timeoutCode);
    bool awaitAfterSignal(bool forWriting, std::uint32_t stalledSince);
    void recordTransferFailure(int code, bool systemTimedOut);
};
