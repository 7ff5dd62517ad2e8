// The interface through which a host program uses the broadcast service,
// and its implementation over one LunaLime. Threads: as LunaLime.
#pragma once

#include <stdint.h>

#include <string>

#include "source/LunaLime.h"

namespace LunaLight {

class LunaSvr {
public:
    virtual ~LunaSvr() {}
    // LunaLime::START_* results
    virtual int start(int port, int value) = 0;
    virtual void stop() = 0;
    // 0; -1 without a start code or while stopped
    virtual int push_video(const void* frame, int size, int info, int extra) = 0;
    virtual uint32_t frame_index() = 0;
    virtual int option(int id, int value) = 0;
    virtual int query() = 0;
    virtual int client_count() = 0;
    // buffer holds LunaLime::EVENT_PAYLOAD_MAX bytes; the payload length,
    // -1 none, -2 too large (the event stays)
    virtual int read_event(int* kind, int64_t* wparam, int64_t* lparam, void* buffer) = 0;
    // 0; -1 while stopped
    virtual int push_audio(const void* bytes, int length) = 0;
    // The clients' key and password; start is refused while no key is set.
    virtual void set_key(const std::string& key) = 0;
    virtual void set_password(const std::string& password) = 0;

    // A new LunaServer, constructed and not started.
    static LunaSvr* create();
};

class LunaServer : public LunaSvr {
public:
    int start(int port, int value) override { return _lime.start(port, value); }
    void stop() override { _lime.stop(); }
    int push_video(const void* frame, int size, int info, int extra) override
    {
        return _lime.push_video(frame, size, info, extra);
    }
    uint32_t frame_index() override { return _lime.frame_index(); }
    int option(int id, int value) override { return _lime.option(id, value); }
    int query() override { return 0; }
    int client_count() override { return _lime.client_count(); }
    int read_event(int* kind, int64_t* wparam, int64_t* lparam, void* buffer) override
    {
        return _lime.read_event(kind, wparam, lparam, buffer);
    }
    int push_audio(const void* bytes, int length) override { return _lime.push_audio(bytes, length); }
    void set_key(const std::string& key) override { _lime.set_key(key); }
    void set_password(const std::string& password) override { _lime.set_password(password); }

    LunaLime& lime() { return _lime; }

private:
    LunaLime _lime;
};

}  // namespace LunaLight
