// Address text: IPv4 and IPv6 parsing and formatting. Text that parses
// formats to text that parses to the same address; every address formats
// within the documented room and reads back the same. Host names are not
// tried: a resolver query per input would make the run slow and leave the
// machine.
#include <cctype>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fuzz/fuzz_input.h"
#include "system/inetsock.h"

namespace {

void text_round_trip(int family, const std::string& text)
{
    unsigned char binary[16] = {0};
    if (isocket_pton(family, text.c_str(), binary) != 0) return;
    char formatted[64];
    FUZZ_CHECK(isocket_ntop(family, binary, formatted, sizeof formatted) != nullptr);
    unsigned char again[16] = {0};
    FUZZ_CHECK(isocket_pton(family, formatted, again) == 0);
    FUZZ_CHECK(std::memcmp(binary, again, family == AF_INET ? 4 : 16) == 0);
    // the system's own parser agrees on what the text means
    unsigned char libc[16] = {0};
    if (inet_pton(family, formatted, libc) == 1) FUZZ_CHECK(std::memcmp(binary, libc, family == AF_INET ? 4 : 16) == 0);
}

// Digits and dots, or a colon: parsed, never looked up.
bool literal(const std::string& text)
{
    if (text.find(':') != std::string::npos) return true;
    if (text.empty() || !std::isdigit((unsigned char)text[0])) return false;
    size_t i = 0;
    while (i < text.size() && (std::isdigit((unsigned char)text[i]) || text[i] == '.')) ++i;
    while (i < text.size() && std::isspace((unsigned char)text[i])) ++i;
    return i == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 512) return 0;
    fuzz::Input in(data, size);
    uint16_t port = in.u16();
    std::string text = in.rest();
    text = text.substr(0, text.find('\0'));

    text_round_trip(AF_INET, text);
    text_round_trip(AF_INET6, text);

    if (literal(text)) {
        iposix_addr addr;
        if (iposix_addr_make(&addr, -1, text.c_str(), port) == 0) {
            char shown[128];
            FUZZ_CHECK(iposix_addr_str(&addr, shown) != nullptr);
            FUZZ_CHECK(iposix_addr_get_port(&addr) == port);
            char ip[256];
            iposix_addr_get_ip_text(&addr, ip);
            iposix_addr back;
            FUZZ_CHECK(iposix_addr_make(&back, iposix_addr_family(&addr), ip, port) == 0);
            FUZZ_CHECK(iposix_addr_compare(&addr, &back) == 0);
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        if (text.find(':') == std::string::npos && isockaddr_set_ip_text((sockaddr*)&sin, text.c_str()) == 0) {
            char shown[64];
            FUZZ_CHECK(isockaddr_str((sockaddr*)&sin, shown) != nullptr && std::strlen(shown) < 22);
        }
    }

    // Raw bytes as an address: formatting always fits and reads back.
    if (size >= 16) {
        char formatted[64];
        FUZZ_CHECK(isocket_ntop(AF_INET6, data, formatted, sizeof formatted) != nullptr);
        FUZZ_CHECK(std::strlen(formatted) < 46);
        unsigned char back[16];
        FUZZ_CHECK(isocket_pton(AF_INET6, formatted, back) == 0);
        FUZZ_CHECK(std::memcmp(back, data, 16) == 0);
        FUZZ_CHECK(isocket_ntop(AF_INET, data, formatted, 16) != nullptr);
        FUZZ_CHECK(isocket_pton(AF_INET, formatted, back) == 0 && std::memcmp(back, data, 4) == 0);
    }
    return 0;
}
