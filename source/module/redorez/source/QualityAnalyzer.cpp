#include "source/QualityAnalyzer.h"

#include <climits>

namespace LunaLight {

namespace {

struct LevelRow {
    int loss_bound;  // percent
    int bitrate;     // percent
    int parity;      // percent
};

const LevelRow kLevels[] = {
    {5, 100, 15}, {10, 85, 20}, {15, 60, 25}, {20, 45, 30}, {25, 30, 35}, {30, 25, 40},
};
constexpr int kRows = sizeof(kLevels) / sizeof(kLevels[0]);

constexpr int kGoodBound = 2;
constexpr int kFairBound = 10;
constexpr int kWorseDwellMs = 1000;
constexpr int kBetterDwellMs = 2000;

}  // namespace

QualityAnalyzer::QualityAnalyzer() { _last.rtt = (uint32_t)-1; }

int QualityAnalyzer::levelForLoss(int percent)
{
    for (int i = 0; i < kRows; i++) {
        if (kLevels[i].loss_bound >= percent) return i;
    }
    return kRows - 1;
}

int QualityAnalyzer::rowCount() { return kRows; }

int QualityAnalyzer::bitratePercent() const { return kLevels[_level].bitrate; }

int QualityAnalyzer::parityPercent() const { return kLevels[_level].parity; }

void QualityAnalyzer::update(const MsgRtpQuality& report)
{
    _last = report;
    double sample_loss = report.lost_rate * 0.0001;
    // the rtt comes off the wire too: the summary holds it as an int, so a
    // larger value is taken as the largest int (it means "unusable" alike)
    double sample_rtt = report.rtt > (uint32_t)INT_MAX ? (double)INT_MAX : (double)report.rtt;
    if (!_initialized) {
        _loss = sample_loss;
        _rtt = sample_rtt;
        _bandwidth = report.bandwidth;
        _initialized = true;
    }
    _rtt = _alpha * sample_rtt + (1 - _alpha) * _rtt;
    _bandwidth = _alpha * report.bandwidth + (1 - _alpha) * _bandwidth;
    _loss = _alpha * sample_loss + (1 - _alpha) * _loss;

    int percent = (int)(_loss * 100);
    _state = percent <= kGoodBound ? GOOD : (percent < kFairBound ? FAIR : BAD);

    int target = levelForLoss(percent);
    if (target == _level) {
        _direction = 0;
        _dwell = 0;
    } else {
        int direction = target > _level ? 1 : -1;
        int needed = direction > 0 ? kWorseDwellMs : kBetterDwellMs;
        // the interval comes off the wire: any value past the longest dwell
        // acts alike, and capping it keeps the sum from overflowing
        int interval = report.interval > (uint32_t)kBetterDwellMs ? kBetterDwellMs : (int)report.interval;
        if (_direction == direction) {
            _dwell += interval;
        } else {
            _direction = direction;
            _dwell = interval;
        }
        if (_dwell >= needed) {
            _level = target;
            _direction = 0;
            _dwell = 0;
        }
    }
    _reports++;
}

void QualityAnalyzer::reset()
{
    _last.rtt = (uint32_t)-1;
    _initialized = false;
    _reports = 0;
}

void QualityAnalyzer::summary(QualitySummary& out) const
{
    out.loss = _loss;
    // both stay within their types' ranges (the samples do), but a rounding
    // step must not make the conversion undefined
    out.rtt = _rtt >= (double)INT_MAX ? INT_MAX : (int)_rtt;
    out.bandwidth = _bandwidth >= (double)UINT32_MAX ? UINT32_MAX : (uint32_t)_bandwidth;
    out.bitrate_percent = kLevels[_level].bitrate;
    out.parity_percent = kLevels[_level].parity;
    out.state = _state;
}

void QualityAnalyzer::merge(QualitySummary& a, const QualitySummary& b)
{
    if (b.loss > a.loss) a.loss = b.loss;
    if (b.rtt > a.rtt) a.rtt = b.rtt;
    if (b.bandwidth < a.bandwidth) a.bandwidth = b.bandwidth;
    if (b.bitrate_percent < a.bitrate_percent) a.bitrate_percent = b.bitrate_percent;
    if (b.parity_percent > a.parity_percent) a.parity_percent = b.parity_percent;
    if (b.state > a.state) a.state = b.state;
}

}  // namespace LunaLight
