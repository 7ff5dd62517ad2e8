// Host message handler: any message, run as the control transport runs it
// and followed by the main thread's handling of what it pushed. Nothing
// reads past the bytes; only http and https addresses reach the opener; a
// folder handed to the opener lies inside the working folder (a temporary
// one made for the run); nothing is made outside it.
#include <SDL.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "control/desktop/event_handler.h"
#include "control/desktop/host_message_handler.h"
#include "state/main_state.h"
#include "state/user_events.h"
#include "desktopbridge/desktop_bridge_fake.h"
#include "fuzz/fuzz_input.h"
#include "maindispatch/main_dispatch.h"

// SDL keeps small allocations of its own past a run (its cursor and event
// state), and so does the D-Bus library it starts where no session bus
// answers; those are the libraries', as in the test suites' suppressions.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2\nleak:libdbus\n"; }

namespace {

std::string g_root;

void Setup()
{
    char tmpl[] = "/tmp/fuzz_host_msg_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr || chdir(made) != 0) abort();
    char resolved[PATH_MAX];
    if (realpath(made, resolved) == nullptr) abort();
    g_root = resolved;
    // The folders the inputs made (all below "userdata") and the animated
    // cursor files ("dynamic<n>") go with the run;
    // the working folder stays when libFuzzer left a crash or leak file in
    // it (give -artifact_prefix= to put those elsewhere).
    atexit([] {
        std::system(("cd '" + g_root + "' && rm -rf userdata dynamic*").c_str());
        rmdir(g_root.c_str());
    });
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) abort();
    DesktopBridgeFake::instance().install();
    SDL_Event create;
    SDL_zero(create);
    create.type = SDL_USEREVENT;
    create.user.code = UserEventCreateWindow();
    ProcessEvent(create);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (Setup(), true);
    (void)ready;
    DesktopBridgeFake& fake = DesktopBridgeFake::instance();
    fake.clear();

    // Exactly the bytes received, in a buffer of their size.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) memcpy(copy.get(), data, size);
    sdlmsg_client_replay_callback(copy.get(), int(size));
    copy.reset();

    // The main thread's turn: tasks and user events, titles freed.
    MainDispatchDrain();
    SDL_Event e;
    while (SDL_PollEvent(&e))
        if (e.type == SDL_USEREVENT && !MainDispatchIsEvent(e)) ProcessEvent(e);

    for (const std::string& url : fake.get(&DesktopBridgeFake::urls))
        FUZZ_CHECK(strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0);
    for (const std::string& path : fake.get(&DesktopBridgeFake::paths)) {
        char resolved[PATH_MAX];
        FUZZ_CHECK(realpath(path.c_str(), resolved) != nullptr);
        const std::string r = resolved;
        FUZZ_CHECK(r == g_root || r.compare(0, g_root.size() + 1, g_root + "/") == 0);
    }
    MainState::instance().running = true;
    return 0;
}
