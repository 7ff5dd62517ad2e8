// The Python QuickNet peer (quicknet_peer.py) as a server on 127.0.0.1 for
// the endpoint tests, which play plain UDP peers with common/udp_peer.h.
#pragma once

#include <stdio.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/udp_peer.h"
#include "common/wait_until.h"
#include "quicknet/QuickClient.h"

namespace qnpeer {

inline std::string script_dir() { return std::string(CG_SOURCE_DIR) + "/tests/module/redorez/quicknet/"; }

// quicknet_peer.py MODE: port after start(); finish() ends it and gives
// its report.
class PythonServer {
public:
    ~PythonServer() { finish(); }

    bool start(const std::string& mode)
    {
        std::string cmd = CG_PYTHON3 " " + script_dir() + "quicknet_peer.py " + mode;
        _pipe = popen(cmd.c_str(), "r");
        if (_pipe == nullptr) return false;
        char line[64] = {0};
        if (fgets(line, sizeof(line), _pipe) == nullptr) return false;
        port = atoi(line);
        return port > 0;
    }
    void mark() { UdpPeer().sendTo(uint16_t(port), "mark"); }
    std::string finish()
    {
        if (_pipe == nullptr) return _report;
        UdpPeer().sendTo(uint16_t(port), "quit");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), _pipe)) > 0) _report.append(buf, n);
        pclose(_pipe);
        _pipe = nullptr;
        return _report;
    }
    // "before: ..." or "after: ..." line of the report
    std::string line(const std::string& name)
    {
        std::string r = finish();
        size_t at = r.find(name + ":");
        if (at == std::string::npos) return "?";
        size_t end = r.find('\n', at);
        std::string s = r.substr(at + name.size() + 1, end - at - name.size() - 1);
        while (!s.empty() && s[0] == ' ') s.erase(0, 1);
        return s;
    }

    int port = 0;

private:
    FILE* _pipe = nullptr;
    std::string _report;
};

// Pumps the client until pred holds or the bound passed.
template <class Pred>
bool pump_until(QuickNet::QuickClient& c, Pred pred, std::chrono::milliseconds bound = kWaitBound)
{
    return wait_until(
        [&] {
            c.Update();
            if (pred()) return true;
            c.Wait(5);
            return false;
        },
        bound, std::chrono::milliseconds(0));
}

}  // namespace qnpeer
