// Quality reports as a client sends them, fed to one analyzer: whatever the
// values, the level stays in the table, the shares are the table's and the
// summary is a sane picture of the link.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "source/QualityAnalyzer.h"

using namespace LunaLight;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    fuzz::Input in(data, size);
    QualityAnalyzer analyzer;
    QualitySummary worst;
    bool first = true;
    while (in.left() >= 2) {
        // each report as its wire record, so the reader is covered too
        std::string record = in.run8();
        System::ByteArray b(record);
        MsgRtpQuality report;
        try {
            report.unmarshal(b);
        } catch (const System::ByteError&) {
            continue;
        }
        analyzer.update(report);
        FUZZ_CHECK(analyzer.level() >= 0 && analyzer.level() < QualityAnalyzer::rowCount());
        FUZZ_CHECK(analyzer.state() >= QualityAnalyzer::GOOD && analyzer.state() <= QualityAnalyzer::BAD);
        QualitySummary s;
        analyzer.summary(s);
        FUZZ_CHECK(s.loss >= 0);
        FUZZ_CHECK(s.rtt >= 0);
        FUZZ_CHECK(s.bitrate_percent == analyzer.bitratePercent());
        FUZZ_CHECK(s.parity_percent == analyzer.parityPercent());
        FUZZ_CHECK(s.bitrate_percent > 0 && s.bitrate_percent <= 100);
        FUZZ_CHECK(s.parity_percent >= 0 && s.parity_percent <= 100);
        if (first) {
            worst = s;
            first = false;
        } else {
            QualitySummary before = worst;
            QualityAnalyzer::merge(worst, s);
            FUZZ_CHECK(worst.loss >= before.loss && worst.loss >= s.loss);
            FUZZ_CHECK(worst.bandwidth <= before.bandwidth && worst.bandwidth <= s.bandwidth);
        }
        if (in.u8() == 0xFF) analyzer.reset();
    }
    return 0;
}
