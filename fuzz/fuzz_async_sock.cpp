// The framed socket's receive path: fuzzed bytes (optionally RC4-encrypted)
// arrive over a socket pair in fuzzed pieces and are taken message by
// message under a fuzzed header kind and largest size. Every message must
// be exactly the bytes a reference framing finds at that place of the
// stream; a size query bounds the read; nothing is made up or skipped.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "system/async_sock.h"
#include "system/inetsock.h"
#include "system/isecure.h"

namespace {

// The length a header of the kind announces (total, or payload for 6-11).
unsigned long long announced(int kind, const unsigned char* h)
{
    switch (kind) {
    case 0:
    case 6:
        return h[0] | (h[1] << 8);
    case 1:
    case 7:
        return (h[0] << 8) | h[1];
    case 2:
    case 8:
    case 14:
        return (unsigned long long)h[0] | ((unsigned long long)h[1] << 8) | ((unsigned long long)h[2] << 16) |
               ((unsigned long long)h[3] << 24);
    case 3:
    case 9:
        return ((unsigned long long)h[0] << 24) | ((unsigned long long)h[1] << 16) | ((unsigned long long)h[2] << 8) |
               h[3];
    case 12:
        return (unsigned long long)h[0] | ((unsigned long long)h[1] << 8) | ((unsigned long long)h[2] << 16);
    default:
        return h[0];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    fuzz::Input in(data, size);
    const int kind = in.u8() % 15;
    const long maxsize = 1 + (long)in.u16() * 4;
    const bool keyed = (in.u8() & 1) != 0;
    std::string key = in.run8();

    int fds[2];
    if (isocket_local_pair(fds, 1) != 0) return 0;
    imnode_pool* pool = imnode_create(8192, 64);
    async_sock sock;
    async_sock_init(&sock, pool);
    async_sock_assign(&sock, fds[0], kind);
    sock.maxsize = maxsize;
    CRYPTO_RC4_CTX rc4;
    rc4.x = rc4.y = -1;
    if (keyed && !key.empty()) {
        async_sock_set_recv_key(&sock, key.data(), (int)key.size());
        CRYPTO_RC4_Init(&rc4, key.data(), (int)key.size());
    }

    std::string plain;  // every byte fed, before encryption
    std::string lines;  // kind 14: the plain stream re-framed as the socket stores it
    size_t line_start = 0;
    size_t pos = 0;  // where the next message starts in the reference stream
    bool broken = false;
    while (!in.empty() && !broken) {
        std::string piece = in.run(in.u8() % 200);
        plain += piece;
        std::string wire = piece;
        if (rc4.x >= 0) CRYPTO_RC4_Crypt(&rc4, piece.data(), &wire[0], piece.size());
        if (!wire.empty() && write(fds[1], wire.data(), wire.size()) != (ssize_t)wire.size()) break;
        int hr = async_sock_step(&sock, 1);
        if (kind == 14) {
            for (size_t i = line_start; i < plain.size(); i++) {
                if (plain[i] != '\n') continue;
                unsigned total = (unsigned)(i + 1 - line_start) + 4;
                lines.append(reinterpret_cast<const char*>(&total), 4);
                lines.append(plain, line_start, i + 1 - line_start);
                line_start = i + 1;
            }
            if (hr == -4) {
                // refused only for a partial line (or line) beyond the largest size
                FUZZ_CHECK((long)(plain.size() - line_start) + 4 > maxsize || (long)lines.size() > 0);
                broken = true;
            }
        }
        FUZZ_CHECK(hr == 0 || hr == -4);
        const std::string& ref = (kind == 14) ? lines : plain;
        for (;;) {
            long need = async_sock_recv(&sock, nullptr, 0);
            if (need == -1) break;
            if (need == -3 || need == -4) {
                broken = true;
                break;
            }
            FUZZ_CHECK(need >= 0);
            std::vector<char> msg((size_t)need + 1);
            if (need > 0) FUZZ_CHECK(async_sock_recv(&sock, msg.data(), need - 1) == -2);
            FUZZ_CHECK(async_sock_recv(&sock, msg.data(), need) == need);
            size_t head = (kind == 13) ? 0 : (size_t)async_sock_header_size(kind);
            FUZZ_CHECK(pos + head + (size_t)need <= ref.size());
            if (kind == 13) {
                FUZZ_CHECK(need <= 16384);
            } else {
                unsigned long long total = announced(kind, reinterpret_cast<const unsigned char*>(ref.data() + pos));
                if (kind >= 6 && kind <= 11) total += head;
                FUZZ_CHECK(total == head + (unsigned long long)need);
                FUZZ_CHECK((long long)total <= maxsize);
            }
            FUZZ_CHECK(ref.compare(pos + head, (size_t)need, msg.data(), (size_t)need) == 0);
            if (kind == 14) FUZZ_CHECK(need > 0 && msg[(size_t)need - 1] == '\n');
            pos += head + (size_t)need;
        }
    }
    async_sock_destroy(&sock);
    close(fds[1]);
    imnode_delete(pool);
    return 0;
}
