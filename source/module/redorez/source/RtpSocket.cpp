/*
 * Wraps one AsyncNet::SocketUdp for the media stream. open and assign both end in set_buffers,
 * which asks for the large receive buffer, logs what was granted and raises the send buffer. Sends
 * pass the simulated-loss draw under the send lock; receives copy one datagram out of a fixed 64
 * KiB buffer under the receive lock.
 */
#include "source/RtpSocket.h"

#include <cstring>
#include <mutex>

#include <sys/socket.h>

#include "system/cxlog.h"
#include "system/iplatform.h"

namespace LunaLight {

// drop_this_send compares each draw from this box with `loss`, a percentage.
RtpSocket::RtpSocket() : _buffer(RECV_BUFFER) { RANDOM_BOX_Init(&_box, _box_slots, 100); }

RtpSocket::~RtpSocket() { close(); }

void RtpSocket::set_buffers()
{
    // As root SO_RCVBUFFORCE (Linux's) passes the system's ceiling
    // (rmem_max); otherwise SO_RCVBUF gives at most that ceiling.
    int want = RECV_SYSTEM_BUFFER;
    const char* how = "SO_RCVBUFFORCE";
    // A nonzero result means the forced request failed, so the ordinary request is made instead.
    if (iplatform_rcvbuf_force(_udp.fd(), want) != 0) {
        how = "SO_RCVBUF";
        _udp.set_buffer(0, want);
    }
    _recv_granted = 0;
    // The granted size is read back rather than assumed, since the system may cap the request.
    _udp.get_buffer(nullptr, &_recv_granted);
    if (recv_buffer_short()) {
        const std::string setting = recv_buffer_setting();
        CXLogWarn(
            "[rtp] receive buffer: %d bytes granted (%s, asked %d): short, a stall may lose datagrams; "
            "the system caps it: set %s (as root: sysctl -w %s) for the whole buffer\n",
            _recv_granted, how, want, setting.c_str(), setting.c_str());
    } else {
        CXLogInfo("[rtp] receive buffer: %d bytes granted (%s, asked %d)\n", _recv_granted, how, want);
    }
    // each later request replaces the earlier where the system takes it
    _udp.set_buffer(1 << 20, 0);
    _udp.set_buffer(2 << 20, 0);
    _udp.set_buffer(4 << 20, 0);
}

std::string RtpSocket::recv_buffer_setting()
{
#ifdef __APPLE__
    // the cap covers the buffer and its bookkeeping
    return "kern.ipc.maxsockbuf=" + std::to_string(2 * RECV_SYSTEM_BUFFER);
#else
    return "net.core.rmem_max=" + std::to_string(RECV_SYSTEM_BUFFER);
#endif
}

uint32_t RtpSocket::overflow_drops() const
{
    // A closed socket or a system that reports nothing both give 0.
    const long drops = _udp.fd() < 0 ? -1 : iplatform_rcvbuf_drops(_udp.fd());
    return drops < 0 ? 0 : uint32_t(drops);
}

bool RtpSocket::open(int port, const char* address)
{
    // A null address binds every local address.
    if (!_udp.open(port, address ? address : "0.0.0.0", false)) return false;
    set_buffers();
    return true;
}

bool RtpSocket::assign(int fd)
{
    _udp.assign(fd, false);
    set_buffers();
    return true;
}

void RtpSocket::close() { _udp.close(); }

bool RtpSocket::drop_this_send()
{
    // With loss at 0 no draw is taken and nothing is counted.
    if (loss > 0 && (int)RANDOM_BOX_Next(&_box) < loss) {
        dropped++;
        return true;
    }
    return false;
}

int RtpSocket::send(const System::ByteArray& datagram, const iposix_addr& to)
{
    std::lock_guard<System::CriticalSection> guard(_send_lock);
    // -1000 tells a simulated drop apart from a failed send.
    if (drop_this_send()) return -1000;
    return _udp.send(datagram.data(), datagram.size(), to);
}

void RtpSocket::send_many(const System::ByteArray& datagram, const std::vector<iposix_addr>& to)
{
    std::lock_guard<System::CriticalSection> guard(_send_lock);
    // One draw decides the whole fan-out: either every address gets the datagram or none does.
    if (drop_this_send()) return;
    for (const iposix_addr& a : to) _udp.send(datagram.data(), datagram.size(), a);
}

int RtpSocket::recv(System::ByteArray& datagram, iposix_addr& from)
{
    std::lock_guard<System::CriticalSection> guard(_recv_lock);
    // A negative result means nothing was waiting; a zero-length datagram is returned as an empty
    // array with 0.
    int n = _udp.recv(_buffer.data(), RECV_BUFFER, &from);
    if (n < 0) {
        datagram.clear();
        return -1;
    }
    datagram.clear();
    datagram.resize(n);
    if (n > 0) memcpy(datagram.data(), _buffer.data(), (size_t)n);
    datagram.seek(0);
    return n;
}

int RtpSocket::recv_many(AsyncNet::SocketUdp::Datagram* list, int count)
{
    std::lock_guard<System::CriticalSection> guard(_recv_lock);
    return _udp.recv_many(list, count);
}

void RtpSocket::wait(int millisec) { _udp.poll(IPOLL_IN, millisec); }

void RtpSocket::stats(AsyncNet::SocketUdp::Stats& out) const { _udp.get_stats(out); }

}  // namespace LunaLight
