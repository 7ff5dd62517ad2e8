// Bookkeeping of the media server that does not depend on the wire: the
// table of client sessions and the history of sent packets kept for resends.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace LunaLight {

// Client sessions keyed by uid (1 .. kMaxUid, handed out round-robin) and by
// address. Session is built from (uid, address) and has the members uid,
// address and last_seen.
template <class Session, class Address, class AddressLess>
class SessionTable {
public:
    static constexpr int kMaxUid = 9999;

    virtual ~SessionTable() = default;

    // The new session's uid; -1 when the address already has a session or
    // every uid is taken. The search for a free uid visits each uid at most
    // once, so a full table costs one bounded pass and never blocks.
    int new_session(const Address& address)
    {
        if (_by_address.count(address)) return -1;
        if (static_cast<int>(_sessions.size()) >= kMaxUid) return -1;
        int uid = _last_uid;
        for (int tries = 0; tries < kMaxUid; ++tries) {
            uid = uid >= kMaxUid ? 1 : uid + 1;
            if (_sessions.count(uid)) continue;
            _last_uid = uid;
            _sessions.emplace(uid, std::make_unique<Session>(uid, address));
            _by_address.emplace(address, uid);
            return uid;
        }
        return -1;
    }

    int delete_session(int uid)
    {
        auto it = _sessions.find(uid);
        if (it == _sessions.end()) return -1;
        _by_address.erase(it->second->address);
        _sessions.erase(it);
        return 0;
    }

    Session* find(int uid) const
    {
        auto it = _sessions.find(uid);
        return it == _sessions.end() ? nullptr : it->second.get();
    }

    Session* find_by_address(const Address& address) const
    {
        auto it = _by_address.find(address);
        return it == _by_address.end() ? nullptr : find(it->second);
    }

    // Every uid in ascending order; the count is returned.
    int uids(std::vector<int>& out) const
    {
        out.clear();
        for (const auto& kv : _sessions) out.push_back(kv.first);
        return static_cast<int>(out.size());
    }

    int size() const { return static_cast<int>(_sessions.size()); }
    int last_uid() const { return _last_uid; }

    void set_last_seen(int uid, int32_t time)
    {
        if (Session* s = find(uid)) s->last_seen = time;
    }

    // Uids silent for at least `timeout` ms at `now`, in ascending order.
    // Times are a wrapping 32-bit clock compared by signed difference.
    int expired(uint32_t now, int32_t timeout, std::vector<int>& out) const
    {
        out.clear();
        for (const auto& kv : _sessions) {
            int32_t silent = static_cast<int32_t>(now - static_cast<uint32_t>(kv.second->last_seen));
            if (silent >= timeout) out.push_back(kv.first);
        }
        return static_cast<int>(out.size());
    }

    // Calls f(session) for every session in uid order.
    template <class F>
    void for_each(F&& f) const
    {
        for (const auto& kv : _sessions) f(*kv.second);
    }

private:
    std::map<int, std::unique_ptr<Session>> _sessions;
    std::map<Address, int, AddressLess> _by_address;
    int _last_uid = 0;
};

// Sent packets under their 16-bit transport sequence number, oldest first,
// kept while they are at most `limit` numbers behind the next one to send.
template <class Packet>
class ResendHistory {
public:
    static constexpr int kMaxLimit = 32752;

    // Keeps the packet sent under sn. A packet kept earlier under the same
    // number (only possible after the numbers wrapped past a shrunk limit)
    // leaves the map but stays owned until trimmed.
    void keep(uint16_t sn, std::unique_ptr<Packet> packet)
    {
        _map[sn] = packet.get();
        _list.emplace_back(sn, std::move(packet));
    }

    // Drops the oldest packets while next_sn - oldest (signed 16-bit) exceeds
    // the limit; the number dropped is returned.
    int trim(uint16_t next_sn)
    {
        int dropped = 0;
        while (!_list.empty()) {
            auto& oldest = _list.front();
            int16_t distance = static_cast<int16_t>(static_cast<uint16_t>(next_sn - oldest.first));
            if (_limit >= distance) break;
            auto it = _map.find(oldest.first);
            if (it != _map.end() && it->second == oldest.second.get()) _map.erase(it);
            _list.pop_front();
            ++dropped;
        }
        return dropped;
    }

    // The packet sent under sn when it is older than next_sn and still kept.
    Packet* find(uint16_t sn, uint16_t next_sn) const
    {
        int16_t age = static_cast<int16_t>(static_cast<uint16_t>(next_sn - sn));
        if (age <= 0) return nullptr;
        auto it = _map.find(sn);
        return it == _map.end() ? nullptr : it->second;
    }

    void clear()
    {
        _map.clear();
        _list.clear();
    }

    // Clamped to 0 .. kMaxLimit, so that signed 16-bit distances stay exact.
    void set_limit(int limit) { _limit = limit < 0 ? 0 : (limit > kMaxLimit ? kMaxLimit : limit); }
    int limit() const { return _limit; }
    size_t size() const { return _list.size(); }
    int oldest() const { return _list.empty() ? -1 : _list.front().first; }

private:
    std::unordered_map<uint16_t, Packet*> _map;
    std::deque<std::pair<uint16_t, std::unique_ptr<Packet>>> _list;
    int _limit = 1000;
};

}  // namespace LunaLight
