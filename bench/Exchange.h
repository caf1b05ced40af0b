#pragma once

#include <cstddef>
#include <string>

#include "BenchSupport.h"

namespace bench {

// ClearTable through the loaded library against a bare request and reply on
// a raw socket, both to `peer`, with the peer's process on this thread's CPU.
void measureSmallExchange(Table& table, const PeerProcess& peer, int rounds, int callsPerRound);

// DownloadTable and UploadTable of `bytes` of ASCII table text through the
// library against the floor of the same transfer; `peer` serves a document
// of that size.
void measureBulkTransfers(Table& table, const std::string& peer, std::size_t bytes, int rounds);

// Peak resident set increase of one download and one upload of `bytes`, each
// in a forked child of its own.
void measurePeakMemory(Table& table, const std::string& peer, std::size_t bytes);

}  // namespace bench
