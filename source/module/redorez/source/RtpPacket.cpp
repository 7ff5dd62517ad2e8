/*
 * Writes and reads the media headers and command messages in ByteArray, with the RTP header in
 * big-endian and the video header and commands in little-endian order. It parses a received
 * datagram's headers once into an RtpPacket and signs keys as lower-case hex digests. One
 * process-wide pool guarded by a single mutex holds freed receive buffers and packet records. The
 * receive path (take, make_received) draws from it, and packet destruction (the destructor's give,
 * operator delete) fills it. Buffers and records are popped from the back, so the most recently
 * freed comes out first.
 */
#include "source/RtpPacket.h"

#include <mutex>
#include <ostream>
#include <new>
#include <vector>

#include "system/isecure.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, and GCC defines __SANITIZE_ADDRESS__;
// either one turns on the poisoning of kept records below.
#define CG_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(CG_POOL_ASAN)
#define CG_POOL_ASAN 1
#endif
#ifdef CG_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace LunaLight {

void check_message_type(System::ByteArray& b, uint16_t expected, const char* mismatch)
{
    // The type word is consumed here, so the caller's unmarshal goes on with the fields that
    // follow it.
    b.set_big_endian(false);
    if (b.pop_uint16() != expected) throw System::ByteError(mismatch);
}

void RtpHeader::marshal(System::ByteArray& b) const
{
    // 1 + 1 + 2 + 2 + 2 + 4 bytes make the 12 of RTP_HEADER_SIZE; unmarshal must pop them in this
    // same order.
    b.set_big_endian(true);
    b.push_uint8(header);
    b.push_uint8(type);
    b.push_uint16(seq);
    b.push_uint16(bs);
    b.push_uint16(sn);
    b.push_uint32(ts);
}

void RtpHeader::unmarshal(System::ByteArray& b)
{
    b.set_big_endian(true);
    header = b.pop_uint8();
    type = b.pop_uint8();
    seq = b.pop_uint16();
    bs = b.pop_uint16();
    sn = b.pop_uint16();
    ts = b.pop_uint32();
}

std::ostream& RtpHeader::print(std::ostream& os) const
{
    return os << "RtpHeader(header=" << unsigned(header) << ", type=" << unsigned(type) << ", seq=" << seq
              << ", bs=" << bs << ")";
}

void VideoHeader::marshal(System::ByteArray& b) const
{
    // 4 + 4 + 1 + 2 + 1 + 4 bytes make the 16 of VIDEO_HEADER_SIZE. Because fec comes last, it
    // sits at datagram bytes 24-27, where read_fec finds it without reading the rest.
    b.set_big_endian(false);
    b.push_uint32(sindex);
    b.push_uint32(frame);
    b.push_uint8(flags);
    b.push_uint16(contentSize);
    b.push_uint8(info);
    b.push_uint32(fec);
}

void VideoHeader::unmarshal(System::ByteArray& b)
{
    b.set_big_endian(false);
    sindex = b.pop_uint32();
    frame = b.pop_uint32();
    flags = b.pop_uint8();
    contentSize = b.pop_uint16();
    info = b.pop_uint8();
    fec = b.pop_uint32();
}

std::ostream& VideoHeader::print(std::ostream& os) const
{
    return os << "VideoHeader(sindex=" << sindex << ", frame=" << frame << ", flags=" << unsigned(flags)
              << ", size=" << contentSize << ")";
}

void MsgRtpSigned::marshal(System::ByteArray& b) const
{
    b.set_big_endian(false);
    b.push_uint16(_type);
    b.push_string(sign);
    b.push_string(passwd);
    b.push_uint32(ts);
}

void MsgRtpSigned::unmarshal(System::ByteArray& b)
{
    // The type word and the name come from the derived constructor, so this one body serves both
    // MsgRtpActive and MsgRtpFinish.
    check_message_type(b, _type, (std::string(_name) + ": message type mismatch").c_str());
    b.pop_string(sign);
    b.pop_string(passwd);
    ts = b.pop_uint32();
}

std::ostream& MsgRtpSigned::print(std::ostream& os) const
{
    // the sign admits its bearer to the stream and the password is a
    // secret: neither may reach a log
    auto hidden = [](const std::string& s) { return s.empty() ? "" : "***"; };
    // An empty field stays empty, so a log still shows whether a sign or password was set without
    // showing it.
    return os << _name << "(sign=" << hidden(sign) << ", passwd=" << hidden(passwd) << ", ts=" << ts << ")";
}

void MsgRtpActiveResp::marshal(System::ByteArray& b) const
{
    b.set_big_endian(false);
    b.push_uint16(MSG_RTP_ACTIVE_RESP);
    b.push_uint32(status);
    b.push_uint32(ts);
}

void MsgRtpActiveResp::unmarshal(System::ByteArray& b)
{
    check_message_type(b, MSG_RTP_ACTIVE_RESP, "MsgRtpActiveResp: message type mismatch");
    status = b.pop_uint32();
    ts = b.pop_uint32();
}

std::ostream& MsgRtpActiveResp::print(std::ostream& os) const
{
    return os << "MsgRtpActiveResp(status=" << status << ", ts=" << ts << ")";
}

void MsgRtpRequestPacket::marshal(System::ByteArray& b) const
{
    b.set_big_endian(false);
    b.push_uint16(MSG_RTP_REQUEST_PACKET);
    b.push_uint16(sn);
}

void MsgRtpRequestPacket::unmarshal(System::ByteArray& b)
{
    check_message_type(b, MSG_RTP_REQUEST_PACKET, "MsgRtpRequestPacket: message type mismatch");
    sn = b.pop_uint16();
}

std::ostream& MsgRtpRequestPacket::print(std::ostream& os) const { return os << "MsgRtpRequestPacket(" << sn << ")"; }

void MsgRtpQuality::marshal(System::ByteArray& b) const
{
    b.set_big_endian(false);
    b.push_uint16(MSG_RTP_QUALITY);
    // The type word and ten uint32 fields make 42 bytes; the order of this list must match the one
    // in unmarshal.
    for (uint32_t v :
         {interval, pkt_recv, pkt_lost, pkt_saved, recv_size, recv_data, rtt, lost_rate, save_rate, bandwidth}) {
        b.push_uint32(v);
    }
}

void MsgRtpQuality::unmarshal(System::ByteArray& b)
{
    // the host's own spelling of the record name
    check_message_type(b, MSG_RTP_QUALITY, "MsgRtpQulity: message type mismatch");
    for (uint32_t* v : {&interval, &pkt_recv, &pkt_lost, &pkt_saved, &recv_size, &recv_data, &rtt, &lost_rate,
                        &save_rate, &bandwidth}) {
        *v = b.pop_uint32();
    }
}

std::ostream& MsgRtpQuality::print(std::ostream& os) const
{
    return os << "MsgRtpQuality(interval=" << interval << ", pkt_recv=" << pkt_recv << ", pkt_lost=" << pkt_lost
              << ", pkt_saved=" << pkt_saved << ", recv_size=" << recv_size << ", recv_data=" << recv_data
              << ", rtt=" << rtt << ", lost_rate=" << lost_rate << ", save_rate=" << save_rate
              << ", bandwidth=" << bandwidth << ")";
}

void write_command(System::ByteArray& out, const System::Marshallable& message)
{
    // Byte 0 holds the command kind and byte 1 is zero, so the message's own type word lands at
    // byte 2, which is where command_type looks.
    out.clear();
    out.push_uint8(RTP_KIND_COMMAND);
    out.push_uint8(0);
    message.marshal(out);
}

uint16_t command_type(System::ByteArray& datagram)
{
    // The cursor goes back to 2 so that the message's unmarshal can read and check the type word
    // itself.
    datagram.seek(2);
    datagram.set_big_endian(false);
    uint16_t type = datagram.pop_uint16();
    datagram.seek(2);
    return type;
}

bool RtpPacket::parse()
{
    // Resetting first keeps a reused slot from carrying a parse state from its earlier datagram.
    // For example, a 20-byte video datagram gets PARSED_RTP, since 20 >= 12, but its video header
    // is skipped, since 20 < 28.
    parsed = PARSED_NONE;
    if (data.size() < RTP_HEADER_SIZE) return false;
    read_rtp();
    parsed = PARSED_RTP;
    if (rtp.type == RTP_TYPE_VIDEO && data.size() >= RTP_PACKET_OVERHEAD) {
        read_video();
        index = fec_index(video.fec);
        count = fec_count(video.fec);
        percent = fec_percent(video.fec);
        parsed = PARSED_VIDEO;
    }
    // The cursor returns to 0 so the next reader sees the whole datagram.
    data.seek(0);
    return true;
}

void RtpPacket::read_rtp()
{
    data.seek(0);
    rtp.unmarshal(data);
}

void RtpPacket::read_video()
{
    data.seek(RTP_HEADER_SIZE);
    video.unmarshal(data);
}

void RtpPacket::read_fec()
{
    if (data.size() < RTP_PACKET_OVERHEAD) throw System::ByteError("ByteArray: require more data");
    // Offset 24 is the 12 header bytes plus sindex, frame, flags, contentSize and info (4 + 4 + 1
    // + 2 + 1). For example, fec_word(10, 3, 20) decodes to count 10, index 3 and percent 20.
    data.seek(24);
    data.set_big_endian(false);
    video.fec = data.pop_uint32();
    index = fec_index(video.fec);
    count = fec_count(video.fec);
    percent = fec_percent(video.fec);
}

void RtpPacket::write_rtp()
{
    data.seek(0);
    rtp.marshal(data);
}

void RtpPacket::write_video()
{
    data.seek(RTP_HEADER_SIZE);
    video.marshal(data);
}

std::string make_signature(const std::string& a, const std::string& b)
{
    // Two empty inputs give an empty sign and no hash. text has room for 32 hex characters and a
    // terminator.
    if (a.empty() && b.empty()) return std::string();
    std::string joined = a + b;
    char text[33];
    HASH_MD5_Sum(joined.data(), (int)joined.size(), text);
    return std::string(text);
}

std::string make_key_sign(const std::string& key)
{
    if (key.empty()) return std::string();
    // Room for 40 hex characters and a terminator.
    char text[41];
    HASH_SHA1_Sum(key.data(), (int)key.size(), text);
    return std::string(text);
}

namespace {

struct KeptBuffers {
    std::mutex lock;
    std::vector<System::ByteArray> buffers;  // guarded by lock
    std::vector<void*> records;              // free RtpPacket blocks, guarded by lock
};

// Never destroyed: packets may be freed during exit, after static objects.
KeptBuffers& kept_buffers()
{
    static KeptBuffers* kept = new KeptBuffers();
    return *kept;
}

// A kept record is unreachable memory to AddressSanitizer, so that a packet
// used after it was freed is still caught.
#ifdef CG_POOL_ASAN
void hide_record(void* block) { ASAN_POISON_MEMORY_REGION(block, sizeof(RtpPacket)); }
void show_record(void* block) { ASAN_UNPOISON_MEMORY_REGION(block, sizeof(RtpPacket)); }
#else
void hide_record(void*) {}
void show_record(void*) {}
#endif

}  // namespace

System::ByteArray PacketBuffers::take()
{
    System::ByteArray out;
    take(&out, 1);
    return out;
}

void PacketBuffers::take(System::ByteArray* out, int n)
{
    // i counts the kept buffers popped under the lock. Fresh buffers for the rest are allocated
    // after the lock is released.
    int i = 0;
    {
        KeptBuffers& k = kept_buffers();
        std::lock_guard<std::mutex> guard(k.lock);
        for (; i < n && !k.buffers.empty(); i++) {
            out[i] = std::move(k.buffers.back());
            k.buffers.pop_back();
        }
    }
    for (int j = 0; j < n; j++) {
        // A kept buffer was cleared by give, so resize restores its BUFFER_SIZE length and cursor
        // 0 sets it up for a read.
        if (j >= i) out[j] = System::ByteArray(BUFFER_SIZE);
        out[j].resize(BUFFER_SIZE);
        out[j].seek(0);
    }
}

void PacketBuffers::give(System::ByteArray& data)
{
    // Only full-size storage is kept, so take can hand any kept buffer back at BUFFER_SIZE. Other
    // storage stays in data and is freed with it.
    if (data.capacity() != BUFFER_SIZE) return;
    KeptBuffers& k = kept_buffers();
    std::lock_guard<std::mutex> guard(k.lock);
    if (k.buffers.size() >= KEEP_MAX) return;
    // Reserving KEEP_MAX once means later push_back calls under the lock never reallocate.
    if (k.buffers.capacity() < KEEP_MAX) k.buffers.reserve(KEEP_MAX);
    k.buffers.push_back(std::move(data));
    // The moved-from array is cleared so the caller's destructor finds it empty.
    data.clear();
}

size_t PacketBuffers::kept()
{
    KeptBuffers& k = kept_buffers();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.buffers.size();
}

void* RtpPacket::operator new(size_t size)
{
    // a larger derived record is not kept
    if (size != sizeof(RtpPacket)) return ::operator new(size);
    {
        KeptBuffers& k = kept_buffers();
        std::lock_guard<std::mutex> guard(k.lock);
        if (!k.records.empty()) {
            void* block = k.records.back();
            k.records.pop_back();
            // The block is unpoisoned before it is returned, so the constructor can write into it
            // under AddressSanitizer.
            show_record(block);
            return block;
        }
    }
    return ::operator new(size);
}

void RtpPacket::operator delete(void* block, size_t size)
{
    if (block == nullptr) return;
    // The sized delete tells a larger derived record apart, and that record goes to the global
    // delete. Once the pool holds KEEP_MAX records, further blocks are freed as well.
    if (size == sizeof(RtpPacket)) {
        KeptBuffers& k = kept_buffers();
        std::lock_guard<std::mutex> guard(k.lock);
        if (k.records.size() < PacketBuffers::KEEP_MAX) {
            if (k.records.capacity() < PacketBuffers::KEEP_MAX) k.records.reserve(PacketBuffers::KEEP_MAX);
            k.records.push_back(block);
            hide_record(block);
            return;
        }
    }
    ::operator delete(block);
}

void RtpPacket::make_received(std::unique_ptr<RtpPacket>* out, int n)
{
    // Chunks of 64 bound the stack arrays. For example, n = 100 is handled as 64 and then 36.
    constexpr int CHUNK = 64;
    for (int base = 0; base < n; base += CHUNK) {
        const int m = n - base < CHUNK ? n - base : CHUNK;
        void* blocks[CHUNK];
        System::ByteArray buffers[CHUNK];
        int records = 0, kept = 0;
        {
            KeptBuffers& k = kept_buffers();
            std::lock_guard<std::mutex> guard(k.lock);
            // Records and buffers are popped under one lock, and each count can stop short of m
            // independently. The remainder is allocated afterwards without the lock.
            for (; records < m && !k.records.empty(); records++) {
                blocks[records] = k.records.back();
                k.records.pop_back();
            }
            for (; kept < m && !k.buffers.empty(); kept++) {
                buffers[kept] = std::move(k.buffers.back());
                k.buffers.pop_back();
            }
        }
        for (int i = 0; i < m; i++) {
            void* block = i < records ? blocks[i] : ::operator new(sizeof(RtpPacket));
            if (i < records) show_record(block);
            std::unique_ptr<RtpPacket>& p = out[base + i];
            // The global placement form is needed because the class's own operator new hides
            // placement new. Once the unique_ptr owns the packet, deleting it goes through
            // RtpPacket::operator delete with sizeof(RtpPacket), which returns the block to the
            // pool.
            p.reset(::new (block) RtpPacket());
            if (i < kept) p->data = std::move(buffers[i]);
            else p->data = System::ByteArray(PacketBuffers::BUFFER_SIZE);
            // Like take, this restores the BUFFER_SIZE length that a kept buffer lost in give.
            p->data.resize(PacketBuffers::BUFFER_SIZE);
            p->data.seek(0);
        }
    }
}

}  // namespace LunaLight
