// Turns the stream of quality reports into a smoothed picture of the link
// (loss, round-trip time, bandwidth), a good/fair/bad state and a quality
// level that selects a bitrate share and a parity share.
#pragma once

#include <cstdint>

#include "source/RtpPacket.h"

namespace LunaLight {

struct QualitySummary {
    double loss = 0;         // smoothed loss fraction
    int rtt = 0;             // ms
    uint32_t bandwidth = 0;  // bytes per second
    int bitrate_percent = 0;
    int parity_percent = 0;
    int state = 0;  // 0 good, 1 fair, 2 bad
};

class QualityAnalyzer {
public:
    enum State { GOOD = 0, FAIR = 1, BAD = 2 };

    QualityAnalyzer();
    virtual ~QualityAnalyzer() = default;
    QualityAnalyzer(const QualityAnalyzer&) = default;
    QualityAnalyzer& operator=(const QualityAnalyzer&) = default;

    void update(const MsgRtpQuality& report);
    // Forgets the report history; level, state and smoothed values stay.
    void reset();
    void summary(QualitySummary& out) const;
    // a = the worse of the two: larger loss, rtt, parity and state, smaller
    // bandwidth and bitrate.
    static void merge(QualitySummary& a, const QualitySummary& b);

    static int levelForLoss(int percent);
    static int rowCount();
    int bitratePercent() const;
    int parityPercent() const;

    int level() const { return _level; }
    int state() const { return _state; }
    int reports() const { return _reports; }
    double loss() const { return _loss; }
    const MsgRtpQuality& last_report() const { return _last; }

private:
    int _level = 0;
    int _direction = 0;
    int _dwell = 0;
    bool _initialized = false;
    int _reports = 0;
    MsgRtpQuality _last;
    int _state = FAIR;
    double _bandwidth = 0;
    double _loss = 0;
    double _rtt = 0;
    double _alpha = 0.1;
};

}  // namespace LunaLight
