/*
 * Wraps FecCoder as a Transmission: outgoing packets go through zfec_pack and incoming ones
 * through zfec_unpack, and the packet is freed after each call. The coder reports results as raw
 * bytes through the static OnOutput and OnDeliver. These copy the bytes into fresh ProtocolPackets
 * and hand them to the output and deliver callbacks together with user. SetOption and GetOption
 * map option ids onto the coder's flags, its loss rate and its (k, n) code.
 */
#include "quicknet/FecTransmission.h"

#include <math.h>
#include <stdlib.h>

namespace QuickNet {

// Pairs of (k, n) that the constructor adds to the coder's table in this order; (4, 5) is then
// selected from them.
static const int kDefaultCodes[][2] = {{2, 4}, {3, 5}, {5, 8}, {4, 6}, {3, 4}, {4, 5}, {5, 6}, {7, 8}};

Transmission* FecTransmission::Create() { return new FecTransmission(); }

FecTransmission::FecTransmission() : _coder(MAX_BUFSIZE, WINDOW, MAX_K)
{
    for (auto& c : kDefaultCodes) _coder.table().add(c[0], c[1]);
    _coder.select(4, 5, false);
    _coder.enable = true;
    _coder.sorted = false;
    _coder.on_deliver = OnDeliver;
    _coder.on_output = OnOutput;
    // The coder's user pointer is this object, so the static callbacks can cast it back.
    _coder.user = this;
}

static ProtocolPacket* copy_of(const uint8_t* bytes, int size)
{
    ProtocolPacket* p = new ProtocolPacket(size);
    p->push_tail(bytes, size);
    return p;
}

void FecTransmission::OnDeliver(const uint8_t* bytes, int size, void* self)
{
    // The coder hands over bytes only, so they are copied into a new packet the callee then owns;
    // with no deliver callback the copy is freed.
    FecTransmission* t = (FecTransmission*)self;
    ProtocolPacket* p = copy_of(bytes, size);
    if (t->deliver != nullptr) t->deliver(p, t->user);
    else delete p;
}

void FecTransmission::OnOutput(const uint8_t* bytes, int size, void* self)
{
    FecTransmission* t = (FecTransmission*)self;
    ProtocolPacket* p = copy_of(bytes, size);
    if (t->output != nullptr) t->output(p, t->user);
    else delete p;
}

void FecTransmission::Input(ProtocolPacket* packet)
{
    // With _active false the packet skips the coder and passes on unchanged.
    if (!_active) {
        if (deliver != nullptr) deliver(packet, user);
        else delete packet;
        return;
    }
    // Whatever the coder yields comes back through OnDeliver as a copy, so the packet itself is
    // freed here.
    _coder.zfec_unpack(packet->data(), packet->size());
    delete packet;
}

void FecTransmission::Output(ProtocolPacket* packet)
{
    if (!_active) {
        if (output != nullptr) output(packet, user);
        else delete packet;
        return;
    }
    _coder.zfec_pack(packet->data(), packet->size());
    delete packet;
}

int FecTransmission::SetOption(int id, int value)
{
    int k = _coder.current_k(), n = _coder.current_n();
    switch (id) {
    case FEC_OPTION_ENABLE:
        _coder.enable = value != 0;
        return 0;
    case FEC_OPTION_SORTED:
        _coder.sorted = value != 0;
        return 0;
    case FEC_OPTION_LOSTRATE:
        // The sign is dropped and the percent becomes a fraction: 25 and -25 both give 0.25, and
        // GetOption gives 25 back.
        _coder.loss_rate = (double)llabs((long long)value) / 100.0;
        return 0;
    case FEC_OPTION_DYNAMIC:
        _coder.dynamic = value != 0;
        return 0;
    case FEC_OPTION_K:
        if (value < 1 || value > FecCoder::MAX_N) return -1;
        // n is kept when it lies in [k, 2k], else it becomes k + 2: from (4, 5), k = 3 keeps n =
        // 5, while k = 8 gives (8, 10).
        n = (value <= n && n <= 2 * value) ? n : value + 2;
        return _coder.select(value, n, true) == 0 ? 0 : -1;
    case FEC_OPTION_N:
        if (value < 1 || value > FecCoder::MAX_N) return -1;
        // k is kept when k < n <= 2k, else it becomes half of n rounded up: from (4, 5), n = 7
        // keeps k = 4, while n = 10 gives (5, 10).
        k = (k < value && value <= 2 * k) ? k : (value + 1) / 2;
        return _coder.select(k, value, true) == 0 ? 0 : -1;
    default:
        return -1;  // buffer size, window and maxk are fixed at creation
    }
}

int FecTransmission::GetOption(int id)
{
    switch (id) {
    case FEC_OPTION_ENABLE:
        return _coder.enable ? 1 : 0;
    case FEC_OPTION_SORTED:
        return _coder.sorted ? 1 : 0;
    case FEC_OPTION_DYNAMIC:
        return _coder.dynamic ? 1 : 0;
    case FEC_OPTION_LOSTRATE:
        return (int)lround(_coder.loss_rate * 100.0);
    case FEC_OPTION_K:
        // A non-positive current k or n reads as -1.
        return _coder.current_k() > 0 ? _coder.current_k() : -1;
    case FEC_OPTION_N:
        return _coder.current_n() > 0 ? _coder.current_n() : -1;
    case FEC_OPTION_DELIVERED:
        return (int)_coder.delivered;
    case FEC_OPTION_REBUILT:
        return (int)_coder.rebuilt;
    default:
        return -1;
    }
}

}  // namespace QuickNet
