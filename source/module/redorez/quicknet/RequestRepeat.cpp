/*
 * Numbers outgoing messages and keeps a bounded history of copies to answer the peer's pulls.
 * Incoming data is held by sn in _pending until it can be delivered in order. _order lists every
 * sn from the one after _recv_sn up to _max_sn with the time it was recorded, and _retry holds one
 * delayed second pull per small-gap sn. update sets the clock and wait and sends due retries.
 * recv_packet then either delivers the next sn or gives it up once its wait has run out.
 */
#include "quicknet/RequestRepeat.h"

#include <stdarg.h>
#include <stdio.h>

namespace QuickNet {

RequestRepeat::RequestRepeat() {}

RequestRepeat::~RequestRepeat()
{
    // Both the kept history copies and the undelivered packets are owned here.
    for (auto& h : _history) delete h.second;
    for (auto& p : _pending) delete p.second;
}

void RequestRepeat::out(ProtocolPacket* packet)
{
    // The packet's ownership passes to the output. With no output set, it is released.
    if (output != nullptr) output(packet, user);
    else delete packet;
}

void RequestRepeat::trace(int bits, const char* fmt, ...)
{
    if (log == nullptr || (log_mask & bits) == 0) return;
    // Log lines longer than 1023 characters are cut short.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    log(text, user);
}

// For example, with _recv_sn at 10, sn 12 is missing unless it is pending, and sn 10 never is.
bool RequestRepeat::missing(uint32_t sn) const { return sn > _recv_sn && _pending.find(sn) == _pending.end(); }

void RequestRepeat::send_packet(ProtocolPacket* packet)
{
    // Sequence numbers start at 1. The kind is pushed last, so it leads the sn on the wire.
    uint32_t sn = ++_next_sn;
    packet->push_head_u32(sn);
    packet->push_head_u8(KIND_DATA);
    packet->repeat_sn = sn;
    packet->repeat_kind = KIND_DATA;
    // a history of zero or less keeps nothing: pulls then go unanswered
    while (!_history_order.empty() && (int64_t)_history_order.size() >= (int64_t)(_bufsize > 0 ? _bufsize : 0)) {
        auto it = _history.find(_history_order.front());
        if (it != _history.end()) {
            delete it->second;
            _history.erase(it);
        }
        _history_order.pop_front();
    }
    if (_bufsize > 0) {
        // The kept copy is what pulls are answered from, while the original goes to the output.
        _history[sn] = packet->clone();
        _history_order.push_back(sn);
    }
    out(packet);
}

void RequestRepeat::send_pull(uint32_t sn)
{
    ProtocolPacket* packet = new ProtocolPacket(0);
    packet->cmd = 17;
    packet->protocol = 3;
    packet->push_head_u32(sn);
    packet->push_head_u8(KIND_PULL);
    packet->repeat_sn = sn;
    packet->repeat_kind = KIND_PULL;
    // This counts every pull datagram, including the doubled first pulls and the retries.
    _pull_packets++;
    out(packet);
    trace(LOG_INFO, "send flag pull, sn:%d, times:%d", (int)sn, (int)_pull_packets);
}

int RequestRepeat::input_packet(ProtocolPacket* packet)
{
    // Five bytes are the u8 kind plus the u32 sn.
    if (packet->size() < 5) {  // no room for kind and sn
        delete packet;
        return -1;
    }
    uint8_t kind = packet->pop_head_u8();
    uint32_t s = packet->pop_head_u32();
    packet->repeat_kind = kind;
    packet->repeat_sn = s;

    // A pull is answered with a fresh clone from history. An sn no longer kept is ignored, and
    // either way the call returns 0.
    if (kind == KIND_PULL) {
        trace(LOG_INFO, "packet input ack, sn:%d, max_sn:%d recv_sn:%d", (int)s, (int)_max_sn, (int)_recv_sn);
        auto it = _history.find(s);
        if (it != _history.end()) {
            trace(LOG_INFO, "packet input ack output, sn:%d, max_sn:%d recv_sn:%d", (int)s, (int)_max_sn,
                  (int)_recv_sn);
            out(it->second->clone());
        }
        delete packet;
        return 0;
    }
    if (kind != KIND_DATA) {
        delete packet;
        return -1;
    }
    // measured from the last delivered sn, not the highest received: a
    // peer stepping ahead a little less than the bound with every datagram
    // would otherwise record one gap after another between two deliveries
    if (s > _max_sn && s - _recv_sn > (uint32_t)MAX_GAP) {
        delete packet;
        return -1;
    }

    // For example, with _max_sn at 10 and s at 14, d is 3, below the default skip size of 23, so
    // sns 11 to 13 are pulled.
    if (s > _max_sn + 1) {
        uint32_t d = s - _max_sn - 1;
        if ((int64_t)d < (int64_t)_skipsize) {
            for (uint32_t sn = _max_sn + 1; sn < s; sn++) {
                // Each gap sn is pulled twice at once and retried once after 3/5 of the current
                // wait; with a wait of 300 the retry comes 180 ms later.
                send_pull(sn);
                send_pull(sn);
                _pulled_sns++;
                _order.push_back(Entry{_now, sn});
                _retry.push_back(Entry{_now + (uint32_t)(_wait * 3 / 5), sn});
            }
        } else {
            // dated back past the longest wait, so given up at the next delivery
            uint32_t back = _now < 501 ? 0 : _now - 500;
            for (uint32_t sn = _max_sn + 1; sn < s; sn++) {
                _order.push_back(Entry{back, sn});
                trace(LOG_INFO, "packet input skip pull, count:%d sn:%d, max_sn:%d recv_sn:%d ", (int)d, (int)sn,
                      (int)_max_sn, (int)_recv_sn);
            }
            // _skips counts skipped gaps, while _skipped_sns counts the sns inside them.
            _skips++;
            _skipped_sns += d;
        }
    }

    // A new highest sn is appended to _order. An sn inside a gap already has its entry from the
    // gap step, so it is only stored. A second copy of a pending sn is released.
    if (s > _recv_sn) {
        if (s > _max_sn) {
            _order.push_back(Entry{_now, s});
            _pending[s] = packet;
            _max_sn = s;
            trace(LOG_INFO, "packet input normal, sn:%d, max_sn:%d recv_sn:%d", (int)s, (int)_max_sn, (int)_recv_sn);
        } else if (_pending.find(s) != _pending.end()) {
            _duplicates++;
            delete packet;
            trace(LOG_INFO, "packet input repeat 2, sn:%d, max_sn:%d recv_sn:%d", (int)s, (int)_max_sn, (int)_recv_sn);
        } else {
            _pending[s] = packet;
            trace(LOG_INFO, "packet input repeat normal, sn:%d, max_sn:%d recv_sn:%d", (int)s, (int)_max_sn,
                  (int)_recv_sn);
        }
    } else {
        // This sn was already delivered or given up.
        _late++;
        delete packet;
        trace(LOG_INFO, "packet input repeat timeout, sn:%d, max_sn:%d recv_sn:%d", (int)s, (int)_max_sn,
              (int)_recv_sn);
    }
    return 0;
}

void RequestRepeat::update(uint32_t now, int rto)
{
    _now = now;
    // For example, an rto of 50 gives 200, an rto of 150 gives 300, an rto of 400 gives 500, and
    // an rto of zero or less gives 300.
    if (rto <= 0) _wait = 300;
    else if (rto < 100) _wait = 200;
    else if (rto <= 250) _wait = 2 * rto;
    else _wait = 500;
    for (auto it = _retry.begin(); it != _retry.end();) {
        // A due retry is dropped either way, and the pull is sent only if the sn is still missing,
        // so each sn gets at most one retry.
        if ((int32_t)(now - it->time) >= 0) {
            uint32_t sn = it->sn;
            it = _retry.erase(it);
            if (missing(sn)) send_pull(sn);
        } else {
            ++it;
        }
    }
}

ProtocolPacket* RequestRepeat::recv_packet()
{
    while (!_pending.empty()) {
        if (_order.empty() || _order.front().sn != _recv_sn + 1) {
            // the order list always starts right after recv_sn
            if (_order.empty()) trace(LOG_ERROR, "recv packet error, list is empty, but map has items");
            else trace(LOG_ERROR, "recv packet error, sn1:%d, sn2:%d", (int)_order.front().sn, (int)(_recv_sn + 1));
            return nullptr;
        }
        auto it = _pending.find(_recv_sn + 1);
        if (it != _pending.end()) {
            int before = (int)_order.size();
            _recv_sn = it->first;
            _order.pop_front();
            ProtocolPacket* packet = it->second;
            _pending.erase(it);
            trace(LOG_INFO, "recv packet exist, sn:%d  size_old:%d size_new:%d", (int)_recv_sn, before,
                  (int)_order.size());
            return packet;
        }
        const Entry& e = _order.front();
        // The head sn waits _wait ms from its entry time. For example, an entry at 1000 with a
        // wait of 300 is given up at 1300, and the loop moves on to the next sn.
        if ((int32_t)(_now - e.time) < _wait) return nullptr;
        _recv_sn = e.sn;
        _order.pop_front();
        _lost++;
        trace(LOG_INFO, "recv packet lost, sn:%d, lost:%d rtt:%d", (int)_recv_sn, (int)_lost, (int)_wait);
    }
    // With nothing pending, gaps in _order stay until a later packet arrives.
    return nullptr;
}

void RequestRepeat::get_stats(uint32_t* recv_sn, uint32_t* pulled_sns, uint32_t* pull_packets, uint32_t* lost,
                              uint32_t* late, uint32_t* skips, uint32_t* skipped_sns) const
{
    // Null pointers are skipped, so a caller can ask for any subset.
    if (recv_sn) *recv_sn = _recv_sn;
    if (pulled_sns) *pulled_sns = _pulled_sns;
    if (pull_packets) *pull_packets = _pull_packets;
    if (lost) *lost = _lost;
    if (late) *late = _late;
    if (skips) *skips = _skips;
    if (skipped_sns) *skipped_sns = _skipped_sns;
}

}  // namespace QuickNet
