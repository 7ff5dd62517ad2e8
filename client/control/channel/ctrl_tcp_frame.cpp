#include "control/channel/ctrl_tcp_frame.h"

#include <vector>

#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"

namespace {

constexpr int kHeaderSize = int(sizeof(ctrlmsg_header));

}  // namespace

int ctrl_tcp_frame(AsyncNet::TcpBuffer* buffer, void (*deliver)(void* context, uint8_t* message, int size),
                   void* context, const char* owner, const char* zeroWarning)
{
    std::vector<uint8_t> message;
    while (buffer->length() >= 2) {
        int size = buffer->PeekUint16();
        if (size < kHeaderSize) {
            // The size comes from the wire: below the header nothing can be
            // delimited any more, and waiting would stall the stream for good.
            if (size == 0) ctrl_log("%s", zeroWarning);
            else ctrl_log("%s: WARNING - invalid message with size %d shorter than its header!\n", owner, size);
            buffer->RetrieveAll();
            return CTRL_TCP_FRAME_INVALID;
        }
        if (buffer->length() < size_t(size)) break;
        // A copy: the handler may keep reading while the buffer grows.
        message.assign(buffer->data(), buffer->data() + size);
        buffer->Retrieve(size_t(size));
        deliver(context, message.data(), size);
    }
    return CTRL_TCP_FRAME_WAIT;
}
