/*
 * Keeps a table of slots indexed by the low 14 bits of a hid, each holding a heap Slot that is
 * first only reserved and later carries a Session. Reserve hands out a hid, Attach fills its slot,
 * and Remove or Clear frees it. At checks the whole hid against the stored one, so once a slot is
 * reused under a newer generation, the hids it had before find nothing. Attached sessions are also
 * kept in a list in attach order, and each slot keeps its position in that list so that Remove can
 * erase it directly.
 */
#include "quicknet/SessionDesc.h"

namespace QuickNet {

SessionDict::SessionDict() : _slots(8, 1024) {}

SessionDict::~SessionDict() { Clear(); }

SessionDict::Slot* SessionDict::At(uint32_t hid) const
{
    long index = (long)(hid & SLOT_MASK);
    imnode_pool* pool = const_cast<System::MemNode&>(_slots).pool();
    if (index >= MAX_SLOTS || index >= pool->node_max) return nullptr;
    // Only nodes whose mode is 1 count as occupied.
    if (IMNODE_MODE(pool, index) != 1) return nullptr;
    Slot* slot = (Slot*)IMNODE_NODE(pool, index);
    // A reused slot under another generation fails here. For example, slot 5 reserved under
    // generation 3 is hid 49157, so the hid it had under generation 2 no longer matches.
    if (slot == nullptr || slot->hid != hid) return nullptr;
    return slot;
}

uint32_t SessionDict::Reserve()
{
    if (_count >= MAX_SLOTS) return 0;
    imnode_pool* pool = _slots.pool();
    long index;
    // the pool grows in chunks and may offer a node past the last usable
    // slot while a lower one is free: park those until the table clears
    while ((index = imnode_new(pool)) >= MAX_SLOTS) {
        IMNODE_NODE(pool, index) = 0;
        _parked.push_back(index);
    }
    if (index < 0) return 0;
    Slot* slot = new Slot();
    slot->hid = (_generation << SLOT_BITS) | (uint32_t)index;
    slot->link = _sessions.end();
    IMNODE_NODE(pool, index) = (uintptr_t)slot;
    // The generation advances on every reservation and wraps from 8191 to 1, never 0, so no hid is
    // ever 0.
    _generation = _generation >= MAX_GENERATION ? 1 : _generation + 1;
    _count++;
    return slot->hid;
}

Session* SessionDict::Attach(uint32_t hid, uint32_t conv)
{
    Slot* slot = At(hid);
    if (slot == nullptr || slot->session != nullptr) return nullptr;
    slot->session = new Session(hid, conv);
    slot->link = _sessions.insert(_sessions.end(), slot->session);
    return slot->session;
}

uint32_t SessionDict::NewSession(uint32_t conv)
{
    uint32_t hid = Reserve();
    if (hid == 0) return 0;
    // Undoes the reservation so that a failed attach leaves no slot behind.
    if (Attach(hid, conv) == nullptr) {
        Remove(hid);
        return 0;
    }
    return hid;
}

Session* SessionDict::Get(uint32_t hid) const
{
    Slot* slot = At(hid);
    return slot ? slot->session : nullptr;
}

bool SessionDict::Names(uint32_t hid) const { return At(hid) != nullptr; }

void SessionDict::Remove(uint32_t hid)
{
    Slot* slot = At(hid);
    if (slot == nullptr) return;
    imnode_pool* pool = _slots.pool();
    long index = (long)(hid & SLOT_MASK);
    // A slot that was only reserved has no list entry (its link is end()), so only attached slots
    // are erased from _sessions.
    if (slot->session != nullptr) {
        _sessions.erase(slot->link);
        delete slot->session;
    }
    delete slot;
    IMNODE_NODE(pool, index) = 0;
    imnode_del(pool, index);
    _count--;
}

void SessionDict::Clear()
{
    imnode_pool* pool = _slots.pool();
    // The next node is read before the current one is released. Nodes holding 0, as parked ones
    // do, are released without any delete.
    for (long index = imnode_head(pool); index >= 0;) {
        long next = imnode_next(pool, index);
        Slot* slot = (Slot*)IMNODE_NODE(pool, index);
        if (slot != nullptr) {
            delete slot->session;
            delete slot;
        }
        IMNODE_NODE(pool, index) = 0;
        imnode_del(pool, index);
        index = next;
    }
    _parked.clear();
    _sessions.clear();
    _count = 0;
}

}  // namespace QuickNet
