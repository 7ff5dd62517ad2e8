// Route picker of a QuickNet client: keeps, per route (source IPv4,
// destination IPv4), a window of the last round-trip samples and tells the
// best way to the server host, directly or through one relay node. Relay
// nodes and their round trips come from a node-list server; what it finds
// reaches the client as a pending route switch (host text and port) that
// the client reads and clears on every update.
//
// Threads: the settings, hosts, ports, flags and the pending switch are
// read under _lock's read side and written under its write side, so any
// thread may call their setters and getters (the client's thread reads and
// clears the switch). The route table and the node maps (_routes,
// _node_ports, _node_marks) take no lock: only the thread that refreshes
// the node list (or a test) calls AddSample, RouteAverage, BestRoute,
// ChooseTransfer, AddLocalSample, ApplyNodeList, RefreshNodes, ForgetNode
// and NodePort. Start
// and Stop and the destructor belong to the owner's thread; _worker is
// touched there only.
#ifndef REDOREZ_QUICKNET_IPTUNELROUTER_H
#define REDOREZ_QUICKNET_IPTUNELROUTER_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "system/ithread.h"
#include "system/system_thread.h"

class IpTunelRouter {
public:
    enum { WINDOW = 10, NODE_LIST_PORT = 8866 };
    // One node-list entry ("address port rtt") longer than this is refused,
    // and so is an address text longer than MAX_ADDRESS.
    enum { MAX_ENTRY = 127, MAX_ADDRESS = 63 };

    IpTunelRouter();
    virtual ~IpTunelRouter();

    IpTunelRouter(const IpTunelRouter&) = delete;
    IpTunelRouter& operator=(const IpTunelRouter&) = delete;

    // Addresses are in network byte order, as inet_addr gives them. A
    // sample is a round trip in ms, or -1 for a lost probe (any negative
    // value counts as lost).
    void AddSample(uint32_t source, uint32_t destination, int value);
    // The route's average, -1 when unknown or when half of it is lost.
    int RouteAverage(uint32_t source, uint32_t destination) const;
    // The best total round trip (0xFFFFFFFF when none) and the next hop.
    uint32_t BestRoute(uint32_t source, uint32_t destination, uint32_t* next_hop) const;
    // The best way from 127.0.0.1 to the destination host: -1 without a
    // route, else 0 with the next hop's dotted text and whether it is a
    // relay.
    int ChooseTransfer(std::string* host, bool* relayed);
    void AddLocalSample(bool lost, int rtt, const char* destination);

    // One node-list refresh: query, then apply the answer.
    void RefreshNodes();
    // Builds the request; nothing is sent in this build, so the status is
    // 500 and the result -2 (-3 for a null destination).
    int QueryNodeList(const char* destination, int port, uint32_t cute_id, int* status, std::string* url = nullptr,
                      std::string* body = nullptr);
    // Reads a node-list answer ("address port rtt," entries) into the node
    // maps and the route table; returns the number of entries taken.
    int ApplyNodeList(const char* body, size_t size);

    // One entry of an answer: false when it is not "address port rtt" with
    // a dotted IPv4 address, a port 1..65535 and a finite rtt 0..INT_MAX.
    struct NodeEntry {
        std::string address;
        int port = 0;
        int rtt = 0;
    };
    static bool ParseNodeEntry(const char* text, size_t size, NodeEntry* entry);

    // (Re)starts the worker: 1 started, 0 failed.
    int Start();
    void Stop();
    bool IsReady();

    std::string GetTransferHost();
    int GetTransferPort();
    void SetTransfer(const std::string& host, int port);
    void ClearTransfer();

    void SetDestHost(const std::string& host);
    std::string GetDestHost();
    void SetDestPort(int port);
    int GetDestPort();
    void SetCuteId(uint32_t id);
    uint32_t GetCuteId();
    // Taken only while the running flag is false.
    void SetCgiHost(const std::string& host);
    std::string GetCgiHost();
    void SetCgiPort(int port);
    int GetCgiPort();
    void SetSetting(int index, int value);  // index 0..2
    int GetSetting(int index);
    void SetStopFlag(bool stop);
    bool GetStopFlag();
    void SetRunning(bool running);
    bool GetRunning();

    // The node maps (refresh thread only).
    bool NodePort(const std::string& address, int* port) const;
    void ForgetNode(const std::string& address);

private:
    typedef std::pair<uint32_t, uint32_t> RouteKey;

    static int Average(const std::vector<int>& window);
    static int WorkerBody(void* self);

    std::map<RouteKey, std::vector<int>> _routes;
    int _window = WINDOW;
    int _settings[3] = {1000, 10, 1};
    std::map<std::string, int> _node_ports;
    std::map<std::string, int> _node_marks;
    std::string _dest_host;
    std::string _cgi_host;
    int _cgi_port = NODE_LIST_PORT;
    iposix_thread* _worker = nullptr;
    bool _stop = false;
    System::ReadWriteLock _lock;
    int _dest_port = 0;
    uint32_t _cute_id = 0;
    bool _running = false;
    std::string _transfer_host;
    int _transfer_port = 0;
};

#endif
