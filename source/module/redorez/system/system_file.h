// System helpers shared by the class layers: whole-file load and save
// through a ByteArray, MD5 and SHA-1 of an array as hexadecimal text, and
// this machine's addresses as text.
#ifndef REDOREZ_SYSTEM_FILE_H
#define REDOREZ_SYSTEM_FILE_H

#include "system/byte_array.h"

#include <string>
#include <vector>

namespace System {

// the whole file; false (and an empty array) when it cannot be opened or
// read to its end
bool load_file(const char* filename, ByteArray& out);
// false when it cannot be opened or not every byte reached the file
bool save_file(const char* filename, const ByteArray& data);

std::string md5sum(const ByteArray& data);
std::string sha1sum(const ByteArray& data);

// the addresses of this host's name for one family (4 or 6); out is left
// unchanged when the host name cannot be read
void get_host_ips(int family, std::vector<std::string>& out);
// "127.0.0.1", then the host's IPv4 and, when asked, IPv6 addresses
bool get_local_ips(std::vector<std::string>& out, bool include_ipv6);

}  // namespace System

#endif
