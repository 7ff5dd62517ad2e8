// Plug-in of a QuickNet session that carries all its data datagrams, and
// the one plug-in there is: forward error correction over FecCoder. The
// session hands it framed inner packets; what it emits comes back through
// the deliver and output callbacks, each as a new packet the callee owns.
//
// Owned by one session; no locks.
#ifndef REDOREZ_QUICKNET_FECTRANSMISSION_H
#define REDOREZ_QUICKNET_FECTRANSMISSION_H

#include <stdint.h>

#include "quicknet/FecCoder.h"
#include "quicknet/PacketBuffer.h"

namespace QuickNet {

class Transmission {
public:
    typedef void (*PacketFn)(ProtocolPacket* packet, void* user);

    Transmission() {}
    virtual ~Transmission() {}
    Transmission(const Transmission&) = delete;
    Transmission& operator=(const Transmission&) = delete;

    // Both take the packet and release it.
    virtual void Input(ProtocolPacket* packet) = 0;
    virtual void Output(ProtocolPacket* packet) = 0;
    virtual void Tick(uint32_t now) = 0;
    virtual int HeaderSize() = 0;
    // 0 when taken, -1 for ids it does not know or values it refuses.
    virtual int SetOption(int id, int value) = 0;
    virtual int GetOption(int id) = 0;

    PacketFn deliver = nullptr;
    PacketFn output = nullptr;
    void* user = nullptr;
};

typedef Transmission* (*TransmissionFactory)();

enum {
    FEC_OPTION_MAXBUFSIZE = 4352,
    FEC_OPTION_ITEMNUM = 4353,
    FEC_OPTION_MAXK = 4354,
    FEC_OPTION_ENABLE = 4355,
    FEC_OPTION_SORTED = 4356,
    FEC_OPTION_LOSTRATE = 4359,
    FEC_OPTION_K = 4360,
    FEC_OPTION_N = 4361,
    FEC_OPTION_DYNAMIC = 4362,
    FEC_OPTION_DELIVERED = 4363,
    FEC_OPTION_REBUILT = 4364,
};

class FecTransmission : public Transmission {
public:
    enum { MAX_BUFSIZE = 2048, WINDOW = 48, MAX_K = 10 };

    // Coder with the default code table and (4, 5) selected.
    static Transmission* Create();

    FecTransmission();
    ~FecTransmission() override {}

    void Input(ProtocolPacket* packet) override;
    void Output(ProtocolPacket* packet) override;
    void Tick(uint32_t) override {}
    int HeaderSize() override { return 11; }
    int SetOption(int id, int value) override;
    int GetOption(int id) override;

    FecCoder& coder() { return _coder; }

private:
    static void OnDeliver(const uint8_t* bytes, int size, void* self);
    static void OnOutput(const uint8_t* bytes, int size, void* self);

    FecCoder _coder;
    bool _active = true;
};

}  // namespace QuickNet

#endif
