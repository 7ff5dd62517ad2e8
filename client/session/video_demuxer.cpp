#include "session/video_demuxer.h"

#include <algorithm>

#include "session/session_types.h"
#include "session/control_stream.h"
#include "session/base/core_platform.h"
#include "media/decoders/video_decoder.h"
#include "media/key_units.h"
#include "system/thread_start.h"

namespace streamCommon {

namespace {

bool newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// A quarter of the number space or more apart, either way.
bool farApart(uint32_t a, uint32_t b) { return static_cast<uint32_t>(a - b + 0x40000000u) >= 0x80000000u; }

bool startsKeyFrame(const LunaLight::RtpPacket& packet)
{
    const size_t size = packet.data.size();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packet.data.data());
    return size > static_cast<size_t>(LunaLight::RTP_PACKET_OVERHEAD) &&
           startsKeyUnit(bytes + LunaLight::RTP_PACKET_OVERHEAD, size - LunaLight::RTP_PACKET_OVERHEAD);
}

// The seq of a frame's data packet 0, as every packet of the frame tells it.
uint16_t baseOf(const LunaLight::RtpPacket& packet)
{
    return static_cast<uint16_t>(packet.rtp.seq - static_cast<uint16_t>(packet.index));
}

}  // namespace

// ---- frame manager -------------------------------------------------------------

int FrameUnitMgr::InputPacket(std::unique_ptr<LunaLight::RtpPacket> packet)
{
    const uint32_t frame = packet->video.frame;
    // The frames in reassembly stay within a quarter of the number space of
    // each other, so their serial order is a strict one. A frame that far
    // from them is none of this sender's (2^30 frames are months of video).
    if (!units_.empty() && (farApart(frame, units_.begin()->first) || farApart(frame, units_.rbegin()->first)))
        return -1;
    auto it = units_.find(frame);
    if (it == units_.end()) {
        if (!units_.empty() && newer(frame, units_.begin()->first)) {
            ++to_be_rescue_;
            coreLog("rescue=%u, to_be_rescue=%u, percentage=%.0f%%", rescue_, to_be_rescue_,
                    static_cast<double>(static_cast<float>(rescue_) / static_cast<float>(to_be_rescue_) * 100.0f));
        }
        if (units_.size() >= maxUnits_) units_.erase(units_.begin());
        it = units_.emplace(frame, Unit{std::make_shared<LunaLight::FrameUnit>(), 0}).first;
    }
    Unit& entry = it->second;
    const bool data = LunaLight::fec_index(packet->video.fec) < LunaLight::fec_count(packet->video.fec);
    const int r = entry.unit->input_packet(std::move(packet));
    if (r == 0 && data) ++entry.dataPackets;
    const int state = entry.unit->status();
    if (state == LunaLight::FrameUnit::FAILED || (r < 0 && entry.unit->status() == LunaLight::FrameUnit::EMPTY)) {
        units_.erase(it);
        return -1;
    }
    if (r == 0 && state == LunaLight::FrameUnit::COMPLETE) {
        if (entry.dataPackets < entry.unit->count()) {
            // The first few and then every 25th, so heavy loss stays readable.
            if (++rebuilt_ <= 5 || rebuilt_ % 25 == 0)
                coreLog("frame %u rebuilt by parity: %d of %d data packets arrived (%u frames so far)", frame,
                        entry.dataPackets, entry.unit->count(), rebuilt_);
        }
        OnFrameComplete(frame);
        return 1;
    }
    return r < 0 ? -1 : 0;
}

void FrameUnitMgr::OnFrameComplete(uint32_t frame)
{
    if (newer(frame, lastFrameNum_)) lastFrameNum_ = frame;
    if (units_.size() > 1) {
        for (const auto& u : units_) {
            if (newer(u.first, frame)) {
                ++rescue_;
                break;
            }
        }
    }
}

void FrameUnitMgr::EraseBefore(uint32_t frame)
{
    for (auto it = units_.begin(); it != units_.end();) {
        if (SerialBefore()(it->first, frame)) it = units_.erase(it);
        else ++it;
    }
}

std::shared_ptr<LunaLight::FrameUnit> FrameUnitMgr::GetFrameUnit(uint32_t frame) const
{
    auto it = units_.find(frame);
    return it == units_.end() ? nullptr : it->second.unit;
}

size_t FrameUnitMgr::Erase(uint32_t frame) { return units_.erase(frame); }

void FrameUnitMgr::Reset()
{
    units_.clear();
    lastFrameNum_ = 0;
}

// ---- demuxer --------------------------------------------------------------------

VideoDemuxer::VideoDemuxer(int maxUnits) : manager_(static_cast<uint8_t>(maxUnits)) {}

VideoDemuxer::~VideoDemuxer()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (decodeThread_.joinable()) decodeThread_.join();
}

bool VideoDemuxer::IsIdrStart(const uint8_t* payload, size_t length) { return startsKeyUnit(payload, length); }

size_t VideoDemuxer::queued()
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
}

void VideoDemuxer::Start(const std::atomic<int>* stopFlag)
{
    AskForKeyFrame();
    if ((coreConnection().video.capabilities & CAPABILITY_DIRECT_SUBMIT) == 0) {
        coreLog("VideoCallbacks.capabilities & CAPABILITY_DIRECT_SUBMIT) == 0");
        // Without its thread (the system refused one, logged) the frames go
        // to the decoder from the receiving thread.
        noDecodeThread_ = !ThreadStart(decodeThread_, "video decode", [this, stopFlag] { DecodeInTread(stopFlag); });
    }
}

void VideoDemuxer::AskForKeyFrame()
{
    lastAskMs_ = clock_();
    requestIdrOnDemandStrict();
}

void VideoDemuxer::AskAgainIfDue()
{
    if (needIdr_.load() && clock_() - lastAskMs_ >= kKeyFrameAskMs) AskForKeyFrame();
}

bool VideoDemuxer::FitsFrame(const LunaLight::RtpPacket& packet) const
{
    const uint32_t frame = packet.video.frame;
    const Seen& seen = seen_[frame % kLateFrames];
    return !(seen.valid && seen.frame == frame) || seen.base == baseOf(packet);
}

void VideoDemuxer::Remember(const LunaLight::RtpPacket& packet)
{
    const uint32_t frame = packet.video.frame;
    Seen& seen = seen_[frame % kLateFrames];
    if (seen.valid && seen.frame == frame) return;
    seen.frame = frame;
    seen.base = baseOf(packet);
    seen.valid = true;
}

VideoDemuxer::Filtered VideoDemuxer::FilterPacket(const LunaLight::RtpPacket& packet)
{
    const uint32_t frame = packet.video.frame;
    if (gotIdr_) {
        // Further behind than the frames remembered, or a remembered frame
        // with another numbering: not of the frames taken. Late datagrams of
        // what was taken (parity after its frame was whole, re-sent packets)
        // are dropped, however many.
        const bool farBehind = static_cast<int32_t>(nextFrameNum_ - frame) > static_cast<int32_t>(kLateFrames);
        // Ahead at any distance the serial order still holds: a quarter of
        // the number space (years of frames); beyond it, a frame number says
        // nothing of its place.
        if (farBehind || farApart(frame, nextFrameNum_) || !FitsFrame(packet)) {
            // The first few and then every 100th: a forger's flood stays readable.
            const uint32_t n = ++misfits_;
            if (n <= 5 || n % 100 == 0)
                coreLog(
                    "%s frame %u (packet %u) does not fit the frames taken (frame %u expected): "
                    "dropped, %u so far",
                    "FilterPacket", frame, static_cast<unsigned>(packet.rtp.seq), nextFrameNum_, n);
            return Filtered::kMisfit;
        }
        if (newer(nextFrameNum_, frame)) return Filtered::kLate;
    } else {
        if (!startsKeyFrame(packet)) {
            coreLog("drop non idr packet");
            return Filtered::kAwaitingKey;
        }
        lastFrameNum_ = frame - 1;
        nextFrameNum_ = frame;
        gotIdr_ = true;
    }
    Remember(packet);
    return Filtered::kTaken;
}

void VideoDemuxer::SenderStartedOver(const char* why) { StartOver(why); }

void VideoDemuxer::SessionStartedOver(const char* why) { StartOver(why); }

void VideoDemuxer::StartOver(const char* why)
{
    const uint64_t now = clock_();
    const bool say = startOvers_.load() == 0 || now - startOverLoggedMs_ >= kStartOverLogMs;
    if (say) {
        coreLog(
            "%s video stream started over (%s, expected frame %u, %u more since the last line): waiting for a key "
            "frame",
            "FilterPacket", why, nextFrameNum_, startOversUnlogged_);
        startOverLoggedMs_ = now;
        startOversUnlogged_ = 0;
    } else {
        ++startOversUnlogged_;
    }
    manager_.Reset();
    waiting_.clear();
    for (Seen& seen : seen_) seen = Seen();
    refusals_.taken();
    gotIdr_ = false;
    needIdr_ = true;
    lossCount_ = 0;
    ++startOvers_;
    // The new numbers must not count as a jump in the loss window.
    controlStreamResetFrameSeen();
    // The new sender's key frame is usually among its first datagrams; the
    // ask is for when it was lost.
    AskForKeyFrame();
}

int VideoDemuxer::AddPacket(std::unique_ptr<LunaLight::RtpPacket> packet)
{
    if (!packet) return -1;
    Filtered filtered = FilterPacket(*packet);
    if (filtered == Filtered::kTaken) {
        refusals_.taken();
    } else if (filtered != Filtered::kAwaitingKey && refusals_.refused(clock_()) && refusalHook_ &&
               refusalHook_(refusalContext_)) {
        // The stream flows on a numbering the demuxer no longer follows:
        // it starts over on it, this packet first.
        ++refusalStartOvers_;
        StartOver("its frames stayed refused while the stream flowed");
        filtered = FilterPacket(*packet);
    }
    const bool taken = filtered == Filtered::kTaken;
    // Each datagram while a key frame is awaited: the first after the host
    // took the client asks at once, the later ones at a bounded rate. The
    // first packet of a key frame is the answer on its way.
    if (taken && needIdr_.load() && packet->index == 0 && startsKeyFrame(*packet)) lastAskMs_ = clock_();
    else AskAgainIfDue();
    if (!taken) return -1;
    const uint32_t frame = packet->video.frame;
    TakeWaiting();
    const int r = manager_.InputPacket(std::move(packet));
    int result = r;
    if (r == 1) {
        if (frame == nextFrameNum_ || (waiting_.empty() && !AwaitingOlder())) {
            result = TakeWholeFrame(frame);
        } else {
            if (waiting_.empty()) waitingSinceMs_ = clock_();
            waiting_.insert(frame);
        }
    }
    TakeWaiting();
    return result;
}

bool VideoDemuxer::AwaitingOlder() const
{
    const std::shared_ptr<LunaLight::FrameUnit> unit = manager_.GetFrameUnit(nextFrameNum_);
    return unit && unit->status() != LunaLight::FrameUnit::COMPLETE;
}

void VideoDemuxer::TakeWaiting()
{
    while (!waiting_.empty()) {
        const uint32_t frame = *waiting_.begin();
        if (frame != nextFrameNum_ && AwaitingOlder() && clock_() - waitingSinceMs_ < kOlderFrameWaitMs) return;
        waiting_.erase(waiting_.begin());
        TakeWholeFrame(frame);
        // The next gap gets a wait of its own.
        waitingSinceMs_ = clock_();
    }
}

int VideoDemuxer::TakeWholeFrame(uint32_t frame)
{
    manager_.EraseBefore(frame);
    notifyFrameSeen(frame);
    std::shared_ptr<LunaLight::FrameUnit> unit = manager_.GetFrameUnit(frame);
    if (!unit) {
        coreLog("%s GetFrameUnit return nullptr, SHOUNLD NOT enter", "AddPacket");
        return -1;
    }
    if (frame != nextFrameNum_) {
        coreLog("%s detect packet loss nextFrameNum=%d, packet frameIndex=%d", "AddPacket",
                static_cast<int>(nextFrameNum_), static_cast<int>(frame));
        lost_ += frame - nextFrameNum_;
        videoCounterAdd(VIDEO_COUNTER_FRAMES_LOST, frame - nextFrameNum_);
        reportFrameLoss(lastFrameNum_, frame - 1);
        lastAskMs_ = clock_();  // a key frame, where references cannot be invalidated
        if (++lossCount_ >= idrThreshold_) {
            needIdr_ = true;
            requestIdr();
            lossCount_ = 0;
        }
        if (!refInvalidationSupported()) needIdr_ = true;
    }
    nextFrameNum_ = frame + 1;

    const LunaLight::RtpPacket* first = unit->packet(0);
    const bool isIdr = first && startsKeyFrame(*first);
    if (isIdr || !needIdr_.load()) {
        DemuxFrameUnit(*unit, isIdr);
        lastFrameNum_ = frame;
        lossCount_ = 0;
    } else {
        videoCounterAdd(VIDEO_COUNTER_FRAMES_DROPPED);
    }
    return static_cast<int>(manager_.Erase(frame));
}

void VideoDemuxer::DemuxFrameUnit(LunaLight::FrameUnit& unit, bool isIdr)
{
    const uint32_t frame = unit.frame();
    QueuedFrame queued;
    queued.frame = frame;
    const int length = unit.read(-1, nullptr);
    queued.payload = AllocDecoderInput(static_cast<size_t>(length > 0 ? length : 0));
    if (!queued.payload) {
        coreLog("%s no memory for frame %u (%d bytes): dropped", "DemuxFrameUnit", frame, length);
        needIdr_ = true;
        AskForKeyFrame();
        return;
    }
    if (length > 0) queued.length = unit.read(-1, queued.payload.get());
    if (isIdr) {
        needIdr_ = false;
        coreLog("%s get IDR, fragment size=%d", "DemuxFrameUnit", unit.count());
    }
    if (noDecodeThread_ || (coreConnection().video.capabilities & CAPABILITY_DIRECT_SUBMIT) != 0) {
        if (Submit(queued)) {
            needIdr_ = true;
            AskForKeyFrame();
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.push_back(std::move(queued));
        }
        queued_.notify_one();
    }
    ++delivered_;
    videoCounterAdd(VIDEO_COUNTER_FRAMES_DELIVERED);
    notifyFrameCompleted(frame);
}

bool VideoDemuxer::Submit(QueuedFrame& frame)
{
    const VideoCallbacks& video = coreConnection().video;
    const int number = static_cast<int>(frame.frame);
    if (video.submitPaddedFrame)
        return video.submitPaddedFrame(std::move(frame.payload), frame.length, number) == DR_NEED_IDR;
    return video.submitFrame(frame.payload.get(), frame.length, number) == DR_NEED_IDR;
}

void VideoDemuxer::DecodeInTread(const std::atomic<int>* stopFlag)
{
    bool submitted = false;
    while (!stopFlag->load()) {
        QueuedFrame next;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            if (stopping_) break;
            if (submitted && queue_.empty()) caughtUp_ = true;
            if (queue_.size() >= (caughtUp_.load() ? maxQueued_ : kStartUpQueueLimit)) {
                coreLog("ERROR %s video buffer full %d", "DecodeInTread", static_cast<int>(maxQueued_));
                caughtUp_ = true;
                needIdr_ = true;
                queue_.clear();
                lock.unlock();
                requestIdr();
                continue;
            }
            if (queue_.empty()) {
                // The stop flag is set before the demuxer goes, whose
                // destructor wakes this wait.
                queued_.wait(lock, [&] { return !queue_.empty() || stopping_ || stopFlag->load(); });
                continue;
            }
            // Oldest first: predicted pictures need their references decoded
            // before them.
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        if (Submit(next)) {
            needIdr_ = true;
            requestIdrOnDemandStrict();
        }
        submitted = true;
    }
    coreLog("%s thread exited", "DecodeInTread");
}

}  // namespace streamCommon
