// The video demuxer: waits for the first key frame, keeps up to two frames
// in reassembly (FrameUnitMgr, one LunaLight::FrameUnit per frame number),
// notices skipped frames and tells the control stream, holds frames back
// while a key frame is needed, and hands each whole frame to the decoder
// callback's frame entry from its own decode thread, oldest first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "source/FrameUnit.h"
#include "source/RtpPacket.h"

namespace streamCommon {

// Media receive thread only.
class FrameUnitMgr {
public:
    explicit FrameUnitMgr(uint8_t maxUnits) : maxUnits_(maxUnits) {}
    virtual ~FrameUnitMgr() = default;

    // 1 frame complete, 0 stored, -1 unit failed (or the packet refused).
    int InputPacket(std::unique_ptr<LunaLight::RtpPacket> packet);
    std::shared_ptr<LunaLight::FrameUnit> GetFrameUnit(uint32_t frame);
    size_t Erase(uint32_t frame);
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
    std::map<uint32_t, Unit> units_;
    uint8_t maxUnits_;
};

// AddPacket and the manager run on the media receive thread. The decode
// queue is shared with the decode thread under queueMutex_, and queued_
// wakes the decode thread when a frame is pushed; needIdr_ and the counters
// are atomics written by both; caughtUp_ is written by the decode thread
// alone.
class VideoDemuxer {
public:
    // Packets in a row behind the expected frame after which the sender is
    // taken to have started its frame numbers over (a restarted host counts
    // from 1 again): the demuxer then waits for a key frame as at the start.
    // Above the 49 re-sent packets one burst of requests can bring back late.
    static constexpr uint16_t kStartOverAfterBehind = 64;

    // Frames the decode queue may hold until the decode thread first finds
    // it empty (2 s at 60 fps). The first frame's submit probes the stream
    // and opens the decoder, a one-off wait that can outlast the 15 frames
    // of the steady bound on a loaded machine; the backlog behind it is
    // worked off, not thrown away with the rest of the first group.
    static constexpr uint16_t kStartUpQueueLimit = 120;

    explicit VideoDemuxer(int maxUnits);
    virtual ~VideoDemuxer();

    // Asks for a key frame and, unless frames are submitted on the receiving
    // thread, starts the decode thread, which runs until *stopFlag is set.
    void Start(const std::atomic<int>* stopFlag);
    // Takes one video packet: 1 completed a frame, 0 stored, -1 dropped.
    int AddPacket(std::unique_ptr<LunaLight::RtpPacket> packet);

    static bool IsIdrStart(const uint8_t* payload, size_t length);

    bool needIdr() const { return needIdr_.load(); }
    size_t queued();
    const FrameUnitMgr& manager() const { return manager_; }
    uint32_t framesDelivered() const { return delivered_.load(); }
    uint32_t framesLost() const { return lost_.load(); }
    // Times the demuxer started over for a sender that numbers anew.
    uint32_t startOvers() const { return startOvers_.load(); }
    // Whether the decode thread has worked off the backlog of its start-up
    // (found the queue empty after a first frame, or emptied it full): the
    // steady bound holds from then on.
    bool caughtUp() const { return caughtUp_.load(); }

private:
    bool FilterPacket(const LunaLight::RtpPacket& packet);
    void StartOver(uint32_t frame);
    void DemuxFrameUnit(LunaLight::FrameUnit& unit, bool isIdr);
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
    uint16_t behindRun_ = 0;  // packets in a row behind nextFrameNum_
    uint32_t nextFrameNum_ = 0;
    uint32_t lastFrameNum_ = 0;
    FrameUnitMgr manager_;
    uint16_t maxQueued_ = 15;
    std::deque<QueuedFrame> queue_;  // guarded by queueMutex_
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::thread decodeThread_;
    std::atomic<uint32_t> delivered_{0};
    std::atomic<uint32_t> lost_{0};
    std::atomic<uint32_t> startOvers_{0};
    std::atomic<bool> caughtUp_{false};
};

}  // namespace streamCommon
