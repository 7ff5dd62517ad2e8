// The sending end of the media transport: one socket per local address (or
// per borrowed descriptor), one session per admitted client, every media
// packet stamped and sent to every client, a history of sent packets for
// retransmission requests, quality reports collected per client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "source/QualityAnalyzer.h"
#include "source/RtpClient.h"
#include "source/RtpPacket.h"
#include "source/RtpSessionTable.h"
#include "system/inetbase.h"
#include "system/inetsock.h"
#include "system/byte_array.h"
#include "system/system_timing.h"

namespace LunaLight {

// A session record: touched only by the RtpServer that owns it, on the
// thread that is calling the server.
class RtpSession {
public:
    RtpSession(int uid, const iposix_addr& address);
    virtual ~RtpSession() = default;

    int32_t last_seen = 0;     // server time of the last PING or accepted activation
    MsgRtpQuality quality;     // the client's last report
    QualityAnalyzer analyzer;  // fed with each report
    int uid;
    bool active = false;    // admitted by a valid sign
    int socket_index = -1;  // listening socket it came through (-1: own socket)
    iposix_addr address;
};

struct AddressLess {
    bool operator()(const iposix_addr& a, const iposix_addr& b) const;
};

class SessionManager : public SessionTable<RtpSession, iposix_addr, AddressLess> {
public:
    // The address of every active IPv4 or IPv6 session, in uid order.
    int active_addresses(std::vector<iposix_addr>& out) const;
};

// The server takes no lock of its own. Every method, the public fields
// included, is called by one thread at a time: its owner, which serialises
// the calls (the broadcaster holds its own lock around each one). Sends go
// through the sockets' send locks.
class RtpServer {
public:
    // Datagrams one poll call reads from each socket at most: the rest
    // waits for the next call, so that a flood cannot hold off the
    // silence check or the broadcasts between polls.
    static constexpr int RECEIVE_BUDGET = 256;
    // option ids; each carries LunaVideo::OPTION_SERVER, by which the
    // broadcaster hands them on to its server
    enum {
        OPTION_LOSS = 4096,          // set the simulated loss percentage
        OPTION_GET_LOSS = 4097,      // the own socket's loss percentage
        OPTION_DROPPED = 4098,       // datagrams dropped by simulated loss
        OPTION_FAILED_SENDS = 4099,  // failed sends (low 32 bits)
        OPTION_HISTORY_SIZE = 4100,  // sent packets kept for resending
    };

    RtpServer();
    virtual ~RtpServer();
    RtpServer(const RtpServer&) = delete;
    RtpServer& operator=(const RtpServer&) = delete;

    // One socket per distinct local address on the port. Addresses that
    // cannot be bound are skipped: false only when none could be.
    bool listen(int port);
    // Adopts the descriptors without taking ownership.
    bool assign(const int* fds, int count);
    // Closes every socket and forgets the sent packets; sessions stay.
    void close();

    void set_key(const std::string& key);
    // Stored only: admission is by sign, and clients send no password.
    void set_password(const std::string& password);
    const std::string& password() const { return _password; }

    // Reads at most RECEIVE_BUDGET datagrams from each socket, then runs
    // the 1000 ms silence check when it is due.
    void poll();
    // Stamps, keeps and sends the packet to every session; takes ownership.
    void broadcast(std::unique_ptr<RtpPacket> packet);
    void send_to(System::ByteArray& datagram, int socket_index, const iposix_addr& address);
    void send_command(const System::Marshallable& message, int socket_index, const iposix_addr& address);

    void update_time();
    void refresh_addresses();
    int client_count() const { return _sessions.size(); }
    void get_stats(AsyncNet::SocketUdp::Stats& out) const;
    MsgRtpQuality get_quality(int uid) const;
    void quality_summary(QualitySummary& out) const { out = _summary; }
    int option(int id, int value);
    // Number of open listening sockets.
    int socket_count() const { return static_cast<int>(_sockets.size()); }

    // Tests replace the millisecond clock to cross the silence time-out
    // without waiting for it.
    void set_clock(std::function<uint32_t()> clock);
    uint32_t current() const { return _current; }

    bool quality_updated = false;
    int timeout = 50000;

protected:
    void on_receive(System::ByteArray& data, int socket_index, const iposix_addr& from);
    void on_timer();
    void update_quality(RtpSession& session);
    // The admitted session of the sender, found or made; null when the
    // table is full.
    RtpSession* admit(const iposix_addr& from, int socket_index);
    bool sign_matches(const std::string& sign) const;
    void read_socket(RtpSocket& socket, int index);

private:
    ResendHistory<RtpPacket> _history;
    uint16_t _sn = 0;
    uint32_t _current = 0;
    MsgRtpQuality _aggregate;
    std::string _sign;
    std::string _password;
    std::vector<int> _uids;
    std::vector<iposix_addr> _addresses;
    System::IntervalCheck _timer;
    System::ByteArray _recv_buffer;
    System::ByteArray _command;
    RtpSocket _own;
    std::vector<std::unique_ptr<RtpSocket>> _sockets;
    SessionManager _sessions;
    QualitySummary _summary;
    std::function<uint32_t()> _clock;
};

// True when both texts are equal; the time taken does not depend on where
// they differ.
bool equal_in_constant_time(const std::string& a, const std::string& b);

}  // namespace LunaLight
