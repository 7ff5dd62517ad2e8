// The media receive thread "mediaRecv": owns the media client and the video
// demuxer for one connection, connects to the host's media port with the key
// made from the user's credentials, pumps the client and routes each
// datagram as the client's sink (no queue in between): audio to the audio
// stream, video to the demuxer. When the media client confirms a new sender
// it tells the demuxer and the audio stream once; when either keeps
// refusing what is handed on, it asks the media client through its refusal
// hook whether it may start over. Feeds the control
// stream's loss totals and the program's traffic counter, reconnects the
// media client when the network changes, and is woken by the stop through
// a wake signal the media client's wait watches. Once a second it looks at
// the receive buffer (ReceiveBufferWatch): when frames are lost after the
// system dropped datagrams on a buffer it capped, the log and the window
// title say once what the player can set.
#pragma once

#include <cstdint>

#include "session/session_types.h"

// 0, or the system's error when the receive thread could not start (the
// input stage then fails).
int startMediaRecv();
void stopMediaRecv();
void mediaStreamOnNetChange();
void setTrafficCallback(TrafficCallback callback);

// Running totals of the media session, for the end-of-run summary and the
// statistics display; any thread may read them.
struct MediaSessionStats {
    uint32_t framesReceived = 0;    // frames completed by reassembly
    uint32_t framesDelivered = 0;   // frames handed towards the decoder
    uint32_t framesLost = 0;        // frame numbers skipped
    uint32_t framesRebuilt = 0;     // frames that needed parity packets
    uint64_t packetsRequested = 0;  // datagrams asked for again
    uint64_t packetsRecovered = 0;  // datagrams that came late or re-sent
    uint64_t datagramsDropped = 0;  // too short, unknown kind or oversized
    uint32_t senderStartOvers = 0;  // new senders the media client confirmed
    uint64_t strays = 0;            // datagrams of no sender confirmed, dropped
    // Times the video or the sound started over on the media client's word
    // after refusing what it handed on.
    uint32_t videoRefusalStartOvers = 0;
    uint32_t soundRefusalStartOvers = 0;
};
MediaSessionStats mediaSessionStats();

// Tests: the receive thread's longest wait for a datagram (0 puts the 200 ms
// back), read at each wait.
void mediaRecvSetPollMs(int ms);

// Whether the stream loses frames because the system granted the media
// socket a short receive buffer: the system dropped datagrams for want of
// room in it, and frames were lost from then on. The receive thread feeds
// it once a second and, at the one yes, says in the log and the window
// title what the player can do.
class ReceiveBufferWatch {
public:
    // bufferShort: the socket has less than it asked for; overflowDrops:
    // the socket's datagrams dropped so far; framesLost: the stream's
    // frames lost so far. True once.
    bool update(bool bufferShort, uint64_t overflowDrops, uint32_t framesLost);

private:
    uint64_t drops_ = 0;
    uint32_t lost_ = 0;
    bool dropped_ = false;  // drops seen on a short buffer
    uint32_t lostBefore_ = 0;
    bool said_ = false;
};
