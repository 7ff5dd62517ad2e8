// The server's session table: slots addressed by hid, where
// hid = generation << 14 | slot. Slots 0..16382 are handed out (16383
// never); the generation runs 1..8191 and wraps, so a hid is never 0 and a
// freed slot comes back under another hid.
//
// A slot is reserved for a handshake when its first SYN arrives and holds
// a session (with its channel engines) only once the handshake completes,
// so half-open handshakes cost a slot and no engines.
//
// Owned by one session manager; no locks.
#ifndef REDOREZ_QUICKNET_SESSIONDESC_H
#define REDOREZ_QUICKNET_SESSIONDESC_H

#include <stdint.h>

#include <list>
#include <vector>

#include "quicknet/Session.h"
#include "system/system_queue.h"

namespace QuickNet {

class SessionDict {
public:
    enum { SLOT_BITS = 14, SLOT_MASK = 0x3FFF, MAX_SLOTS = 16383, MAX_GENERATION = 8191 };

    SessionDict();
    virtual ~SessionDict();
    SessionDict(const SessionDict&) = delete;
    SessionDict& operator=(const SessionDict&) = delete;

    // Reserves a slot: its hid, or 0 when every slot is in use.
    uint32_t Reserve();
    // Puts a new Session(hid, conv) into a reserved, empty slot; null when
    // the hid names no reservation.
    Session* Attach(uint32_t hid, uint32_t conv);
    // Reserve and Attach at once: the hid, or 0.
    uint32_t NewSession(uint32_t conv);

    // The session the hid names, or null (also while only reserved).
    Session* Get(uint32_t hid) const;
    // True when the hid names a reservation or a session.
    bool Names(uint32_t hid) const;
    // Destroys the slot's session, if any, and frees the slot.
    void Remove(uint32_t hid);
    // Destroys every session and frees every slot.
    void Clear();

    int Count() const { return _count; }
    // The sessions in the order they were attached.
    const std::list<Session*>& Sessions() const { return _sessions; }

private:
    struct Slot {
        uint32_t hid = 0;
        Session* session = nullptr;
        std::list<Session*>::iterator link;
    };

    Slot* At(uint32_t hid) const;

    uint32_t _generation = 1;
    int _count = 0;
    System::MemNode _slots;
    // pool nodes past the last usable slot, kept out of use until Clear
    std::vector<long> _parked;
    std::list<Session*> _sessions;
};

}  // namespace QuickNet

#endif
