#include "control/files/file_bridge.h"

#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"
#include "control/files/file_bridge_paths.h"
#include "state/global_variable.h"
#include "state/host_files/host_file_writer.h"

namespace {

// How deep below the user-data title folder the sweep looks: a picture's
// folder text (at most 511 bytes) could name hundreds of levels, the
// folders a game uses are two or three deep.
constexpr int kLeftoverSweepDepth = 16;

}  // namespace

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

size_t FileBridgeRemoveLeftovers()
{
    struct Place {
        std::string folder;
        int depth;
    };
    const Place places[] = {
        {std::string("userdata/") + kHostTitleFolder, kLeftoverSweepDepth},  // exports and pictures
        {"facedata", 0},
        {"selfiedata/LightSettings", 0},
        {GlobalVariable::instance().cursorFileFolder(), 0},
    };
    size_t removed = 0;
    for (const Place& p : places) {
        FileBridgeFd folder = FileBridgeOpenFolder(p.folder);
        if (folder.valid()) removed += HostFileRemoveLeftovers(folder.get(), p.depth);
    }
    if (removed > 0) ctrl_log("%s removed %zu partial files earlier runs left\n", "FileBridgeRemoveLeftovers", removed);
    return removed;
}

void FileBridgeEndSession()
{
    FileExportEndSession();
    FileBridgeFoldersEndSession();
    GlobalVariable::instance().EndDynamicCursorSession();
}
