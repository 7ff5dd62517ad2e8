// The proxy connector's reply parsing: the connector talks over a socket
// pair to fuzzed replies arriving in fuzzed pieces, for HTTP CONNECT,
// SOCKS4 and SOCKS5 with or without credentials. No read may pass the
// 400-byte work area; success needs a well-formed accepting reply, read
// exactly to its end; a failure carries an error of its step.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "system/inetcode.h"
#include "system/inetsock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    fuzz::Input in(data, size);
    const int type = 1 + in.u8() % 3;
    const bool auth = (in.u8() & 1) != 0;
    int fds[2];
    if (isocket_local_pair(fds, 1) != 0) return 0;
    isocket_enable(fds[0], ISOCK_NOBLOCK);
    isocket_enable(fds[1], ISOCK_NOBLOCK);
    struct sockaddr_in target, proxy;
    memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_port = htons(8080);
    target.sin_addr.s_addr = htonl(0x0a000001);
    proxy = target;
    proxy_connector pc;
    proxy_connector_init(&pc, fds[0], type, (struct sockaddr*)&target, (struct sockaddr*)&proxy,
                         auth ? "user" : nullptr, "secret");
    // the pair is connected already: start at the first request
    pc.state = 2;

    std::string fed;
    int result = 0;
    while (!in.empty()) {
        result = proxy_connector_step(&pc);
        FUZZ_CHECK(pc.offset >= 0 && pc.offset <= PROXY_AREA_SIZE - 1);
        if (result != 0) break;
        char sink[2048];
        while (read(fds[1], sink, sizeof(sink)) > 0) {
        }
        std::string piece = in.run(in.u8() % 64);
        fed += piece;
        if (!piece.empty() && write(fds[1], piece.data(), piece.size()) != (ssize_t)piece.size()) break;
    }
    if (result == 0) result = proxy_connector_step(&pc);
    if (result == 1) {
        FUZZ_CHECK(pc.state == 10);
        // what was not read stays in the socket: nothing past the reply
        char rest[8192];
        ssize_t left = recv(fds[0], rest, sizeof(rest), 0);
        size_t kept = left > 0 ? (size_t)left : 0;
        FUZZ_CHECK(kept <= fed.size());
        if (type == PROXY_TYPE_HTTP) {
            FUZZ_CHECK(memcmp(pc.data, "HTTP/1.", 7) == 0 && memcmp(pc.data + 8, " 200", 4) == 0);
            size_t used = fed.size() - kept;
            FUZZ_CHECK(used == (size_t)pc.offset);
            FUZZ_CHECK(fed.compare(used - 4, 4, "\r\n\r\n") == 0);
        } else if (type == PROXY_TYPE_SOCKS4) {
            FUZZ_CHECK(pc.data[0] == 0 && pc.data[1] == 90);
        } else {
            FUZZ_CHECK(pc.data[0] == 5 && pc.data[1] == 0);
            unsigned char atyp = (unsigned char)pc.data[3];
            int want = atyp == 1 ? 10 : atyp == 4 ? 22 : 7 + (unsigned char)pc.data[4];
            FUZZ_CHECK(atyp == 1 || atyp == 3 || atyp == 4);
            FUZZ_CHECK(pc.offset == want);
        }
    } else if (result == -1) {
        FUZZ_CHECK(pc.state == -1);
        static const int known[] = {3, 10, 11, 20, 21, 31, 32, 33, 40, 41, 42, 50, 51, 52};
        bool ok = false;
        for (int e : known) ok = ok || pc.errorcode == e;
        FUZZ_CHECK(ok);
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
