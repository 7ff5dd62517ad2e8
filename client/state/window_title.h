// The window-title template: text with three integer fields (window index,
// width, height), from the configuration's "window-title" or replaced by
// the host's title. Written by the start-up and the control thread, read
// by the main thread, so it is copied in and out under a lock.
#pragma once

#include <cstddef>
#include <string>

constexpr const char* kDefaultWindowTitle = "Rereve Rudavez #%d (%dx%d)";

// isTemplate: false once the host has set a title, which is then used
// unchanged, never as a format.
void SetWindowTitleTemplate(const std::string& text, bool isTemplate);
std::string WindowTitleTemplate(bool* isTemplate = nullptr);

// Fills the first three "%d" of the text with index, width and height
// ("%%" gives "%"); any other conversion, and any further "%d", stays as
// plain text. The result is cut to at most maxBytes bytes where a UTF-8
// character starts.
std::string FormatWindowTitle(const std::string& text, int index, int width, int height, size_t maxBytes = 63);

// The notice put in front of every window title once the video cannot be
// decoded (FFmpeg's libraries did not load, or FFmpeg has no decoder for
// the stream): the window then stays black, and a log line alone leaves
// the player guessing. The first call logs `why`, keeps the notice and puts
// it on the window through the main thread; later calls do nothing. Any
// thread.
void WindowTitleShowNotice(const std::string& why);
// The notice put in front of every window title once frames were lost
// because the system granted the media socket a short receive buffer: the
// player can raise the system's cap (`setting`, e.g.
// "net.core.rmem_max=16777216"). Said once, like the one above, and beside
// it. Any thread.
void WindowTitleShowReceiveBufferNotice(const std::string& setting);
// `title` with the notices in front, when there are any (and not twice).
// Any thread.
std::string WindowTitleWithNotice(const std::string& title);
// Forgets the notices. For tests.
void WindowTitleNoticeReset();
