// System file, digest and address helpers.
#include "system/system_file.h"

#include "system/inetsock.h"
#include "system/isecure.h"

#include <stdio.h>
#include <unistd.h>

#include <limits>

namespace System {

bool load_file(const char* filename, ByteArray& out)
{
    FILE* fp = fopen(filename, "rb");
    // The array is emptied before the open, so every failure leaves it empty.
    out.seek(0);
    out.resize(0);
    if (fp == nullptr) return false;
    // read to the end rather than trusting a size taken beforehand: the
    // file may change, or may be a pipe
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    bool ok = true;
    for (;;) {
        size_t n = fread(chunk, 1, sizeof(chunk), fp);
        if (n > 0) {
            // Growth stops at the int maximum because the array's size is an int. Such a file
            // fails as a whole and is not cut short.
            if (bytes.size() + n > (size_t)std::numeric_limits<int>::max()) {
                ok = false;
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        // A short read means end of file or an error, and ferror tells them apart.
        if (n < sizeof(chunk)) {
            if (ferror(fp)) ok = false;
            break;
        }
    }
    fclose(fp);
    if (!ok) return false;
    out.resize((int)bytes.size());
    if (!bytes.empty()) memcpy(out.data(), bytes.data(), bytes.size());
    out.seek(0);
    return true;
}

bool save_file(const char* filename, const ByteArray& data)
{
    FILE* fp = fopen(filename, "wb");
    if (fp == nullptr) return false;
    // A negative size counts as nothing to write.
    size_t size = data.size() > 0 ? (size_t)data.size() : 0, done = 0;
    while (done < size) {
        size_t n = fwrite(data.data() + done, 1, size - done, fp);
        // A write that makes no progress ends the loop, and done < size then reports the failure.
        if (n == 0) break;
        done += n;
    }
    // a full disk shows up at the flush of fclose as often as in fwrite
    bool closed = fclose(fp) == 0;
    return done == size && closed;
}

std::string md5sum(const ByteArray& data)
{
    // 32 hex digits plus the terminator; SHA-1 below needs 40 plus one.
    char text[33];
    HASH_MD5_Sum(data.data(), data.size(), text);
    return text;
}

std::string sha1sum(const ByteArray& data)
{
    char text[41];
    HASH_SHA1_Sum(data.data(), data.size(), text);
    return text;
}

void get_host_ips(int family, std::vector<std::string>& out)
{
    char name[1025];
    // The name is read into at most 1024 bytes and terminated here, since a cut-off name may lack
    // its terminator.
    if (gethostname(name, 1024) != 0) return;
    name[1024] = 0;
    iposix_res* res = iposix_res_get(name, family);
    out.clear();
    if (res == nullptr) return;
    // A family other than 4 or 6 maps to -1, which matches no entry and gives an empty list.
    int want = (family == 4) ? AF_INET : (family == 6) ? AF_INET6 : -1;
    for (int i = 0; i < res->size; i++) {
        if (res->family[i] != want) continue;
        char text[260];
        if (isocket_ntop(want, res->address[i], text, sizeof(text))) out.push_back(text);
    }
    iposix_res_free(res);
}

bool get_local_ips(std::vector<std::string>& out, bool include_ipv6)
{
    std::vector<std::string> found;
    out.clear();
    out.push_back("127.0.0.1");
    get_host_ips(4, found);
    out.insert(out.end(), found.begin(), found.end());
    if (include_ipv6) {
        found.clear();
        get_host_ips(6, found);
        out.insert(out.end(), found.begin(), found.end());
    }
    // This always returns true, with at least the loopback address in out.
    return true;
}

}  // namespace System
