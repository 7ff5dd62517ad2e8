// The loopback host's readers of outside input: a client's control message
// turned into a readable line, the statistics answer built from it, and a
// control script. First byte: even a message, odd a script.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "loopback_host/control_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    // An exact-size copy, so a read past the input is caught.
    std::vector<uint8_t> body(data + 1, data + size);
    if (data[0] % 2 == 0) {
        std::string line = loopback::describe_control_message(body.data(), int(body.size()));
        FUZZ_CHECK(line.rfind("control: ", 0) == 0);
        std::vector<uint8_t> answer = loopback::statistics_answer(body.data(), int(body.size()), 1);
        FUZZ_CHECK(answer.empty() == (body.size() < 16));
    } else {
        std::vector<loopback::ScriptStep> steps;
        std::string error;
        bool ok = loopback::parse_control_script(std::string(body.begin(), body.end()), &steps, &error);
        FUZZ_CHECK(ok || error.rfind("control script line ", 0) == 0);
        for (const auto& step : steps) {
            // Every message fits the control queue; built ones say their own size.
            FUZZ_CHECK(step.message.size() <= 1024);
            FUZZ_CHECK(step.repeat >= 1 && step.repeat <= (1 << 30) / 768);
            // A flood carries its own header and stays within its count.
            if (step.text.rfind("flood", 0) == 0)
                FUZZ_CHECK(step.message.size() >= 3 && step.repeat <= loopback::kFloodMaxCount);
            if (step.message.size() >= 2 && step.text.rfind("raw", 0) != 0)
                FUZZ_CHECK(size_t(step.message[0] << 8 | step.message[1]) == step.message.size());
        }
    }
    return 0;
}
