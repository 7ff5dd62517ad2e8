// Asks a STUN server (a binding request over UDP) under which external IPv4
// address this machine's datagrams leave its network. Blocking, about 3 s
// at most; messages go to the session's log. Nothing in the client calls it.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr size_t STUN_HEADER_SIZE = 20;
constexpr size_t STUN_TRANSACTION_ID_SIZE = 12;

// 0 with the address (4 bytes, network order) stored through `address`;
// -2 no answer, -3 truncated, bad cookie or another transaction, -4 not a
// binding success, -5 malformed attribute or not IPv4, -6 no mapped
// address; errno (or -1) when a socket call or the random source failed;
// the resolver's code when the name did not resolve.
int stunQueryExternalAddress(const char* host, int port, uint32_t* address);

// The wait for the answer (poll's signature): each of the 30 waits asks
// for at most 100 ms, and the request is sent again before the 11th and
// the 21st. Null puts poll back. For tests; one query at a time.
using StunPoll = int (*)(pollfd* fds, nfds_t count, int timeoutMs);
void stunSetPoll(StunPoll wait);

// Reads a binding answer to the request with this transaction id: the
// codes above (0, -3, -4, -5, -6); the address is stored only on 0.
int stunParseBindingResponse(const uint8_t* response, size_t length,
                             const uint8_t transactionId[STUN_TRANSACTION_ID_SIZE], uint32_t* address);
