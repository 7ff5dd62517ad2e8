/*
 * Asks a STUN server for the external IPv4 address. stunQueryExternalAddress resolves the server,
 * builds a 20-byte binding request with the magic cookie and a random transaction id, and binds a
 * fresh UDP socket. It then sends the request and waits up to 30 times for 100 ms each, resending
 * every tenth wait. ReceiveFromServer drops datagrams that come from any other sender. The first
 * datagram from the server goes to stunParseBindingResponse, which checks the header and walks the
 * attributes for the XOR-mapped address. The wait function is one file-wide pointer that
 * stunSetPoll replaces, shared by every query.
 */
#include "session/base/stun_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "session/base/core_platform.h"

namespace {

// Message types for the binding request and its success answer, and the two attribute types
// accepted as the XOR-mapped address.
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kXorMappedAddressOld = 0x8020;
// 30 waits of at most 100 ms keep a query near 3 s. With kResendEvery at 10, the request goes out
// before attempts 0, 10 and 20.
constexpr int kAttempts = 30;
constexpr int kResendEvery = 10;
// recvfrom cuts a longer datagram to this size, so the parser sees at most its first 1024 bytes.
constexpr int kResponseBuffer = 1024;

// Network-order reads: bytes 01 01 give 0x0101, the binding success type.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Falls back to -1 so a failed call can never be reported as 0, which means success.
int ErrnoCode() { return errno != 0 ? errno : -1; }

StunPoll g_poll = &poll;

// The transaction id must not be guessable: an off-path sender that knows
// it could feed us any address. getentropy, which every system has, fills
// up to 256 bytes at once.
bool FillRandom(uint8_t* out, size_t n) { return n <= 256 && getentropy(out, n) == 0; }

// Only an IPv4 sender whose address and port both equal the server's counts. Both sides are
// compared in network order. A short address or another family is rejected.
bool SameEndpoint(const sockaddr_storage& from, socklen_t fromLength, const sockaddr_in& server)
{
    if (fromLength < socklen_t(sizeof(sockaddr_in)) || from.ss_family != AF_INET) return false;
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    return in.sin_port == server.sin_port && in.sin_addr.s_addr == server.sin_addr.s_addr;
}

// One wait of up to 100 ms: bytes received from the server, 0 when nothing
// from it arrived (datagrams from elsewhere are dropped and the wait goes
// on), or negative on error.
int ReceiveFromServer(int socket, uint8_t* buffer, int size, const sockaddr_in& server)
{
    // The deadline is fixed once on the steady clock. Datagrams dropped from other senders use up
    // the same 100 ms instead of restarting it, and a wall-clock jump cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast truncates, so 0.9 ms left counts as 0 and ends the wait.
        if (left.count() <= 0) return 0;
        pollfd p{socket, POLLIN, 0};
        int r = g_poll(&p, 1, int(left.count()));
        if (r == 0) return 0;
        if (r < 0) {
            // A signal cut poll short: poll again with whatever time is left.
            if (errno == EINTR) continue;
            return -1;
        }
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(socket, buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            // Readiness without data, or an interrupted read: return to poll under the same
            // deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        if (SameEndpoint(from, fromLength, server)) return int(n);
    }
}

}  // namespace

// Null restores the system poll, so g_poll is never null.
void stunSetPoll(StunPoll wait) { g_poll = wait != nullptr ? wait : &poll; }

int stunParseBindingResponse(const uint8_t* response, size_t length,
                             const uint8_t transactionId[STUN_TRANSACTION_ID_SIZE], uint32_t* address)
{
    // The header is type (2), length (2), cookie (4) and transaction id (12), 20 bytes in all.
    // Nothing shorter can be checked.
    if (length < STUN_HEADER_SIZE) {
        coreLog("STUN message truncated: %d\n", int(length));
        return -3;
    }
    const uint32_t cookie = Be32(response + 4);
    if (cookie != STUN_MAGIC_COOKIE) {
        coreLog("Bad STUN cookie value: %x\n", cookie);
        return -3;
    }
    // The id is checked before the type, so an answer to another request yields -3 even when it is
    // not a binding success.
    if (memcmp(response + 8, transactionId, STUN_TRANSACTION_ID_SIZE) != 0) {
        coreLog("STUN transaction ID mismatch\n");
        return -3;
    }
    const uint16_t type = Be16(response);
    if (type != kBindingSuccess) {
        coreLog("STUN message type mismatch: %x\n", type);
        return -4;
    }
    size_t at = STUN_HEADER_SIZE;
    // The walk needs more than 4 bytes left: an attribute header plus at least one byte. The
    // datagram's length bounds the walk; the length field in the header is not read.
    while (length - at > 4) {
        const uint16_t attribute = Be16(response + at);
        const size_t attributeLength = Be16(response + at + 2);
        // Example: length 32 and at 20 leave 12 bytes. An attribute that claims 12 needs 16, so
        // the answer is -5.
        if (4 + attributeLength > length - at) {
            coreLog("STUN attribute out of bounds: %d\n", int(attributeLength));
            return -5;
        }
        if (attribute == kXorMappedAddress || attribute == kXorMappedAddressOld) {
            const uint8_t* value = response + at + 4;
            if (attributeLength != 8) {
                coreLog("STUN address length mismatch: %d\n", int(attributeLength));
                return -5;
            }
            // Byte 0 of the value is not read, byte 1 is the family (1 is IPv4), and bytes 2 to 3
            // are the port. Bytes 4 to 7 hold the address XORed with the cookie. The code undoes
            // the XOR and htonl stores the result in network order.
            if (value[1] != 1) {
                coreLog("STUN address family mismatch: %x\n", value[1]);
                return -5;
            }
            *address = htonl(Be32(value + 4) ^ STUN_MAGIC_COOKIE);
            return 0;
        }
        // Each value is padded to a four-byte boundary.
        const size_t step = 4 + ((attributeLength + 3) & ~size_t(3));
        // A step includes padding, so a 5-byte value advances 4 + 8 = 12. With length 32, at 20
        // and an 8-byte value, the step is 12, which is not less than the 12 bytes left, so the
        // walk stops and the result is -6.
        if (step >= length - at) break;
        at += step;
    }
    coreLog("No XOR mapped address found in STUN response!\n");
    return -6;
}

int stunQueryExternalAddress(const char* host, int port, uint32_t* address)
{
    // SIGPIPE is ignored for the whole process. If that fails, errno is returned before anything
    // else is done.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        const int code = ErrnoCode();
        coreLog("Failed to initialize sockets: %d\n", code);
        return code;
    }
    sockaddr_storage resolved{};
    socklen_t resolvedLength = 0;
    // Resolution is for IPv4 only. The result is copied as a sockaddr_in and its port is
    // overwritten with the caller's port.
    int err = sockResolveHost(host, AF_INET, 0, &resolved, &resolvedLength);
    if (err != 0) {
        coreLog("Failed to resolve STUN server: %d\n", err);
        return err;
    }
    sockaddr_in server;
    memcpy(&server, &resolved, sizeof server);
    server.sin_port = htons(uint16_t(port));

    // The length field (bytes 2 and 3) stays 0 because the request carries no attributes.
    uint8_t request[STUN_HEADER_SIZE] = {};
    request[0] = kBindingRequest >> 8;
    request[1] = kBindingRequest & 0xFF;
    request[4] = STUN_MAGIC_COOKIE >> 24;
    request[5] = (STUN_MAGIC_COOKIE >> 16) & 0xFF;
    request[6] = (STUN_MAGIC_COOKIE >> 8) & 0xFF;
    request[7] = STUN_MAGIC_COOKIE & 0xFF;
    // The transaction id fills bytes 8 to 19. The same bytes are later handed to the parser for
    // comparison.
    if (!FillRandom(request + 8, STUN_TRANSACTION_ID_SIZE)) {
        const int code = ErrnoCode();
        coreLog("Failed to make a STUN transaction ID: %d\n", code);
        return code;
    }

    // An ephemeral IPv4 socket with a 2048-byte receive buffer.
    int sock = sockBindUdp(AF_INET, 2048);
    if (sock < 0) {
        const int code = ErrnoCode();
        coreLog("Failed to connect to STUN server: %d\n", code);
        return code;
    }

    uint8_t response[kResponseBuffer];
    int received = 0;
    // No send flag: a datagram socket raises no SIGPIPE, and it is ignored
    // above all the same (every system's sendto takes this form).
    for (int attempt = 0; attempt < kAttempts && received == 0; ++attempt) {
        // A send error at attempt 0, 10 or 20 ends the query with errno and closes the socket
        // first.
        if (attempt % kResendEvery == 0 &&
            sendto(sock, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
            const int code = ErrnoCode();
            coreLog("Failed to send STUN binding request: %d\n", code);
            sockClose(sock);
            return code;
        }
        // The loop ends as soon as this is non-zero: either bytes from the server or a receive
        // error.
        received = ReceiveFromServer(sock, response, sizeof response, server);
    }
    if (received == 0) {
        sockClose(sock);
        coreLog("No response from STUN server\n");
        return -2;
    }
    // errno is saved before sockClose can overwrite it, so the receive failure's own code is the
    // one reported.
    const int receiveErrno = errno;
    sockClose(sock);
    if (received < 0) {
        errno = receiveErrno;
        const int code = ErrnoCode();
        coreLog("Failed to read STUN binding response: %d\n", code);
        return code;
    }
    return stunParseBindingResponse(response, size_t(received), request + 8, address);
}
