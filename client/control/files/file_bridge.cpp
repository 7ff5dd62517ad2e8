#include "control/files/file_bridge.h"

#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"

void SendStartEncodeMsg()
{
    sdlmsg msg;
    ctrlmsg_build_encode(&msg, true);
    ctrl_client_sendmsg(&msg, SDLMSG_COMMAND_SIZE);
    ctrl_log("%s \n", "SendStartEncodeMsg");
}

void SendStopEncodeMsg()
{
    sdlmsg msg;
    ctrlmsg_build_encode(&msg, false);
    ctrl_client_sendmsg(&msg, SDLMSG_COMMAND_SIZE);
    ctrl_log("%s \n", "SendStopEncodeMsg");
}

void ClientResourceInfoProcess(int type, int content, const char* user)
{
    ctrl_log("%s iSendMsgType:%d iSendMsgContent:%d strSendUser:%s\n", "ClientResourceInfoProcess", type, content,
             user != nullptr ? user : "");
}
