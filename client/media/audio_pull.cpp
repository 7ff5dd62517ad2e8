#include "media/audio_pull.h"

int PullResampledAudio(PcmBuffer& pcm, AudioResampler& resampler, std::vector<uint8_t>& scratch, uint8_t* out, int len)
{
    // Take as much 48 kHz stereo input as this request needs at the
    // device's own rate and channel count: the device neither starves nor
    // lets input pile up.
    const int need = resampler.inputBytesFor(len);
    if (need < 0 || need > static_cast<int>(scratch.size()) || pcm.queued() < static_cast<size_t>(need)) return 0;
    if (need > 0 && pcm.read(scratch.data(), need) != need) return 0;
    const int got = resampler.convertInto(scratch.data(), need, out, len);
    return got < 0 ? 0 : got;
}

int PullAudio(PcmBuffer& pcm, AudioResampler* resampler, std::vector<uint8_t>& scratch, uint8_t* out, int len)
{
    if (resampler) return PullResampledAudio(pcm, *resampler, scratch, out, len);
    if (len <= 0 || static_cast<size_t>(len) > scratch.size() || pcm.queued() < static_cast<size_t>(len)) return 0;
    // Straight into the device's buffer: no stop in the scratch buffer.
    return pcm.read(out, static_cast<size_t>(len)) == len ? len : 0;
}
