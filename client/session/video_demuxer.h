// The video demuxer: waits for the first key frame, keeps frames in
// reassembly (FrameUnitMgr, one LunaLight::FrameUnit per frame number; the
// media path keeps up to 16), lets a whole frame wait up to 250 ms for an
// older one whose datagrams are re-sent before counting that one lost,
// notices skipped frames and tells the control stream, holds frames back
// while a key frame is needed, and hands each whole frame, oldest first, to
// the decoder callback's frame entry from its own decode thread, each read
// once into a buffer with the decoder's padding.
//
// A key frame of either codec is waited for at the start, and again when
// the media client says a new sender began or a new media session did; one
// is asked for at each start-over and again every 500 ms while it waits.
// Who the sender is, the media client alone decides: the demuxer takes its
// frames ahead at any distance (an outage of the video alone skips as many
// frames as it lasted), and checks only what it reads itself: a datagram of
// a frame behind the one expected is late and dropped, one of a remembered
// frame with another packet numbering is dropped and counted (a misfit).
// When such refusals go on while the stream flows (RefusalWatch), the
// numbering followed is not the stream's any more: the demuxer asks the
// media client through its refusal hook, and on its word starts over on the
// next whole key frame, asking for one. Frames are ordered serially across
// the 2^32 wrap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "session/base/core_platform.h"
#include "session/refusal_watch.h"
#include "source/FrameUnit.h"
#include "source/RtpPacket.h"

namespace streamCommon {

// Frame numbers in serial order (RFC 1982 style, across the 2^32 wrap): a
// strict order for numbers that lie within half the number space of each
// other, as the frames in reassembly do (none lies behind the one expected).
struct SerialBefore {
    bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
};

// Media receive thread only.
class FrameUnitMgr {
public:
    explicit FrameUnitMgr(uint8_t maxUnits) : maxUnits_(maxUnits) {}
    virtual ~FrameUnitMgr() = default;

    // 1 frame complete, 0 stored, -1 unit failed (or the packet refused).
    int InputPacket(std::unique_ptr<LunaLight::RtpPacket> packet);
    std::shared_ptr<LunaLight::FrameUnit> GetFrameUnit(uint32_t frame) const;
    size_t Erase(uint32_t frame);
    // Forgets the frames in reassembly older than `frame`: lost once a
    // newer one is taken.
    void EraseBefore(uint32_t frame);
    // Forgets every frame in reassembly and the last one completed: the
    // sender's numbering started over.
    void Reset();

    uint32_t lastFrameNum() const { return lastFrameNum_; }
    uint32_t toBeRescued() const { return to_be_rescue_; }
    uint32_t rescued() const { return rescue_; }
    // Whole frames that needed parity to complete.
    uint32_t rebuilt() const { return rebuilt_; }
    size_t units() const { return units_.size(); }

private:
    void OnFrameComplete(uint32_t frame);

    struct Unit {
        std::shared_ptr<LunaLight::FrameUnit> unit;
        int dataPackets = 0;  // data packets that arrived (not rebuilt)
    };
    uint32_t lastFrameNum_ = 0;
    uint32_t to_be_rescue_ = 0;
    uint32_t rescue_ = 0;
    uint32_t rebuilt_ = 0;
    std::map<uint32_t, Unit, SerialBefore> units_;  // oldest first
    uint8_t maxUnits_;
};

// AddPacket and the manager run on the media receive thread, and so do the
// members without a note. The decode queue and stopping_ are shared with the
// decode thread under queueMutex_, and queued_ wakes the decode thread when
// a frame is pushed or the demuxer goes; needIdr_ and the counters are
// atomics written by both; caughtUp_ is written by the decode thread alone.
class VideoDemuxer {
public:
    // Frames whose packet numbering the demuxer remembers (the seq of data
    // packet 0, which every packet of a frame tells): a datagram of one of
    // them with another numbering is not of the frame it names (a forgery,
    // or a host restarted on the same frame numbers), and is dropped and
    // counted, never put into that frame.
    static constexpr uint32_t kLateFrames = 64;

    // Least time between two key-frame requests while one is awaited. A
    // request or its key frame can be lost (or sent before the host took the
    // client): the demuxer asks again, but not so often that a host whose
    // key frame is on its way sends one more of these large frames for each
    // request; a round trip and a key frame's sending take well under this.
    static constexpr uint64_t kKeyFrameAskMs = 500;

    // Least time between two start-overs' log lines (the media client
    // starts over at most once a second; the rest are counted in the next
    // line). Every start-over asks for a key frame at once.
    static constexpr uint64_t kStartOverLogMs = 1000;

    // Longest time a whole frame waits for an older one still in
    // reassembly (its missing datagrams asked for again) before the older
    // one counts as lost. A large frame (a key frame of hundreds of
    // datagrams) can need a few rounds of re-sent datagrams at heavy loss
    // and is overtaken by the small frames behind it; counted lost, it
    // costs every frame up to the next key frame. A few round trips on a
    // poor link fit; the picture waits at most this long.
    static constexpr uint64_t kOlderFrameWaitMs = 250;
    // Frames in reassembly at once: the frames that wait plus the ones
    // arriving meanwhile (kOlderFrameWaitMs at 60 frames a second, and
    // one more).
    static constexpr int kFramesInReassembly = 16;

    // Frames the decode queue may hold until the decode thread first finds
    // it empty (2 s at 60 fps). The first frame's submit probes the stream
    // and opens the decoder, a one-off wait that can outlast the 15 frames
    // of the steady bound on a loaded machine; the backlog behind it is
    // worked off, not thrown away with the rest of the first group.
    static constexpr uint16_t kStartUpQueueLimit = 120;

    explicit VideoDemuxer(int maxUnits);
    virtual ~VideoDemuxer();

    // Asks for a key frame and, unless frames are submitted on the receiving
    // thread, starts the decode thread, which runs until *stopFlag is set
    // or the demuxer is destroyed; when the system refuses that thread, the
    // frames are submitted on the receiving thread.
    void Start(const std::atomic<int>* stopFlag);
    // Takes one video packet: 1 completed a frame, 0 stored, -1 dropped.
    int AddPacket(std::unique_ptr<LunaLight::RtpPacket> packet);
    // The media client confirmed a new sender, whose first datagram comes
    // next: the demuxer forgets what it holds, waits for a key frame (the
    // new sender's first datagrams normally bring it) and asks for one.
    // `why` is logged. Media receive thread, as AddPacket.
    void SenderStartedOver(const char* why);
    // A new media session began: the demuxer starts over, forgets what it
    // holds and waits for a key frame, asking for one. Media receive thread.
    void SessionStartedOver(const char* why);
    // Asked when refusals go on (see RefusalWatch): true lets the demuxer
    // start over on the stream as it is now. Media receive thread, inside
    // AddPacket; it must not call into the demuxer. Null: never.
    using RefusalHook = bool (*)(void* context);
    void SetRefusalHook(RefusalHook hook, void* context)
    {
        refusalHook_ = hook;
        refusalContext_ = context;
    }
    // Hands on the whole frames whose wait for an older one is over, also
    // when no datagram comes (the stream paused, or its last frames are in):
    // the receive thread calls it after each wait for datagrams.
    void TakeWaitingFrames() { TakeWaiting(); }

    // Whether a frame's payload starts with a key NAL unit (startsKeyUnit).
    static bool IsIdrStart(const uint8_t* payload, size_t length);

    // The millisecond clock of the key-frame requests (tests step it).
    void SetClock(uint64_t (*nowMs)()) { clock_ = nowMs; }

    bool needIdr() const { return needIdr_.load(); }
    size_t queued();
    const FrameUnitMgr& manager() const { return manager_; }
    uint32_t framesDelivered() const { return delivered_.load(); }
    uint32_t framesLost() const { return lost_.load(); }
    // Times the demuxer started over (a new sender or a new session).
    uint32_t startOvers() const { return startOvers_.load(); }
    // Datagrams dropped because their numbering did not fit the sender
    // followed (see kLateFrames).
    uint32_t misfits() const { return misfits_.load(); }
    // Times the demuxer started over because the refusals went on.
    uint32_t refusalStartOvers() const { return refusalStartOvers_.load(); }
    // Whether the decode thread has worked off the backlog of its start-up
    // (found the queue empty after a first frame, or emptied it full): the
    // steady bound holds from then on.
    bool caughtUp() const { return caughtUp_.load(); }

private:
    // What the filter makes of a packet.
    enum class Filtered { kTaken, kAwaitingKey, kLate, kMisfit };
    Filtered FilterPacket(const LunaLight::RtpPacket& packet);
    // Whether a packet's numbering fits the frame it names (see
    // kLateFrames).
    bool FitsFrame(const LunaLight::RtpPacket& packet) const;
    void Remember(const LunaLight::RtpPacket& packet);
    void StartOver(const char* why);
    // Asks for a key frame now; AskAgainIfDue asks while one is awaited and
    // kKeyFrameAskMs have passed since the last request.
    void AskForKeyFrame();
    void AskAgainIfDue();
    void DemuxFrameUnit(LunaLight::FrameUnit& unit, bool isIdr);
    // Takes a whole frame in order: notes a gap before it, hands it on or
    // drops it while a key frame is needed. The manager's count erased.
    int TakeWholeFrame(uint32_t frame);
    // Whether the expected frame is still in reassembly, so that newer
    // whole frames wait for it.
    bool AwaitingOlder() const;
    // Takes the waiting frames that are next, or whose wait is over.
    void TakeWaiting();
    void DecodeInTread(const std::atomic<int>* stopFlag);

    // The payload is the decoder's input, padding included, read out of the
    // frame unit once and handed on without another copy.
    struct QueuedFrame {
        std::shared_ptr<uint8_t> payload;
        int length = 0;
        uint32_t frame = 0;
    };

    // Hands one frame to the decoder callbacks; true when they ask for a
    // key frame.
    static bool Submit(QueuedFrame& frame);

    std::atomic<bool> needIdr_{true};
    bool gotIdr_ = false;
    uint16_t lossCount_ = 0;
    uint16_t idrThreshold_ = 120;
    uint32_t nextFrameNum_ = 0;
    uint32_t lastFrameNum_ = 0;
    // Transport numbering (seq of data packet 0) of the last kLateFrames
    // frames, by frame number modulo kLateFrames: a late packet of one of
    // them carries the same; a new sender that reuses the number does not.
    struct Seen {
        uint32_t frame = 0;
        uint16_t base = 0;
        bool valid = false;
    };
    Seen seen_[kLateFrames];
    uint64_t (*clock_)() = PltNowMillis;
    uint64_t lastAskMs_ = 0;  // when the demuxer last asked for a key frame
    uint64_t startOverLoggedMs_ = 0;
    uint32_t startOversUnlogged_ = 0;  // since the last line (kStartOverLogMs)
    // Whole frames waiting for an older one, and since when.
    std::set<uint32_t, SerialBefore> waiting_;
    uint64_t waitingSinceMs_ = 0;
    FrameUnitMgr manager_;
    uint16_t maxQueued_ = 15;
    std::deque<QueuedFrame> queue_;  // guarded by queueMutex_
    bool stopping_ = false;          // guarded by queueMutex_
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::thread decodeThread_;
    bool noDecodeThread_ = false;  // Start found no thread: frames go to the decoder on the receiving thread
    std::atomic<uint32_t> delivered_{0};
    std::atomic<uint32_t> lost_{0};
    std::atomic<uint32_t> startOvers_{0};
    std::atomic<uint32_t> misfits_{0};
    std::atomic<uint32_t> refusalStartOvers_{0};
    RefusalWatch refusals_;
    RefusalHook refusalHook_ = nullptr;
    void* refusalContext_ = nullptr;
    std::atomic<bool> caughtUp_{false};
};

}  // namespace streamCommon
