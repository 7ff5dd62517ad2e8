// A private network namespace for the calling process: the tests that
// add interfaces or watch the kernel's network messages run there, apart
// from the machine's network. As root a new namespace is enough; a user
// without privileges gets one inside a new user namespace where it is
// root (possible only while the process has one thread).
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fixtures {

// Empty on success, else why the namespace could not be made.
inline std::string enterPrivateNetns()
{
    if (geteuid() == 0) return unshare(CLONE_NEWNET) == 0 ? "" : "unshare(CLONE_NEWNET) failed";
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare(CLONE_NEWUSER | CLONE_NEWNET) failed";
    auto write = [](const char* path, const std::string& text) {
        FILE* f = std::fopen(path, "w");
        if (f == nullptr) return false;
        bool ok = std::fputs(text.c_str(), f) >= 0;
        return std::fclose(f) == 0 && ok;
    };
    if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "user namespace maps not written";
    return "";
}

// Where CI runs, a missing namespace is a failure, not a skip.
inline bool namespaceRequired()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Runs an iproute2 command line ("link add ..."); true when it succeeded.
inline bool ip(const std::string& arguments)
{
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// Adds a link of the given name that carries traffic once it is up: a
// dummy interface, or, on a kernel without them, one end of a veth pair
// whose other end (name + "p") is already up. Neither gets an IPv6
// link-local address, whose duplicate check would change the link again
// a second later. True when it was made.
inline bool addTestLink(const std::string& name)
{
    if (ip("link add " + name + " type dummy")) return ip("link set " + name + " addrgenmode none");
    const std::string peer = name + "p";
    return ip("link add " + name + " type veth peer name " + peer) && ip("link set " + name + " addrgenmode none") &&
           ip("link set " + peer + " addrgenmode none") && ip("link set " + peer + " up");
}

}  // namespace fixtures
