// The codes SockBase records in `errorCode`: the first failure since the last
// clear. They reach the day log's lines ("socket last error: -13"), where
// integrators read them, so their values never change.
#pragma once

namespace sockerr {

enum ErrorCode : int {
    kHostNotResolved = -1,
    kSetOptionFailed = -2,
    kSockNameFailed = -3,
    kSocketFailed = -4,
    kConnectFailed = -5,
    kBindFailed = -6,
    kAcceptFailed = -7,
    kListenFailed = -8,
    kHostNameFailed = -9,
    kRecvFailed = -10,
    kRecvAnyFailed = -11,
    kSendFailed = -12,
    kRecvPeerClosed = -13,
    kRecvAnyPeerClosed = -14,
    kSendShort = -15,
    kRecvNoSocket = -16,
    kRecvAnyNoSocket = -17,
    kSendNoSocket = -18,
    kNonBlockingFailed = -19,
    kWriteWaitTimedOut = -20,
    kReadWaitTimedOut = -21,
    kConnectTimedOut = -25,
    kNoHostRecord = -26,
};

// Every code above, for those who must list them all.
inline constexpr ErrorCode kAllErrorCodes[] = {
    kHostNotResolved,  kSetOptionFailed, kSockNameFailed, kSocketFailed,      kConnectFailed,
    kBindFailed,       kAcceptFailed,    kListenFailed,   kHostNameFailed,    kRecvFailed,
    kRecvAnyFailed,    kSendFailed,      kRecvPeerClosed, kRecvAnyPeerClosed, kSendShort,
    kRecvNoSocket,     kRecvAnyNoSocket, kSendNoSocket,   kNonBlockingFailed, kWriteWaitTimedOut,
    kReadWaitTimedOut, kConnectTimedOut, kNoHostRecord,
};

}  // namespace sockerr
