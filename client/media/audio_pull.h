// The SDL audio callback's side of the PCM buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "media/decoders/audio_decoder.h"
#include "media/media_rings.h"

// The audio callback's pull through a resampler: reads from the PCM buffer
// the input that makes `len` bytes at the device's rate and channel count
// and converts it into out (left as it is when too little is queued).
// Bytes written.
int PullResampledAudio(PcmBuffer& pcm, AudioResampler& resampler, std::vector<uint8_t>& scratch, uint8_t* out, int len);

// The audio callback's pull: `len` bytes of device audio into out, read
// from the PCM buffer as they are or through the resampler when there is
// one. out is left as it is when too little is queued or the request is
// larger than the scratch buffer. Bytes written.
int PullAudio(PcmBuffer& pcm, AudioResampler* resampler, std::vector<uint8_t>& scratch, uint8_t* out, int len);
