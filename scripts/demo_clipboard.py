#!/usr/bin/env python3
"""Prints the X display's clipboard text (the CLIPBOARD selection as UTF-8).

Asks the selection's owner for its text through libX11 and waits at most
three seconds for the answer; exits with 1 when there is none. The main
job uses it to show what the client put on the clipboard.
"""
import ctypes
import ctypes.util
import sys
import time
from ctypes import byref, c_char_p, c_int, c_long, c_ulong, c_void_p, POINTER

SELECTION_NOTIFY = 31


def main():
    name = ctypes.util.find_library("X11") or "libX11.so.6"
    x = ctypes.cdll.LoadLibrary(name)
    x.XOpenDisplay.restype = c_void_p
    x.XOpenDisplay.argtypes = [c_char_p]
    x.XDefaultRootWindow.restype = c_ulong
    x.XDefaultRootWindow.argtypes = [c_void_p]
    x.XCreateSimpleWindow.restype = c_ulong
    x.XCreateSimpleWindow.argtypes = [c_void_p, c_ulong, c_int, c_int, ctypes.c_uint, ctypes.c_uint,
                                      ctypes.c_uint, c_ulong, c_ulong]
    x.XInternAtom.restype = c_ulong
    x.XInternAtom.argtypes = [c_void_p, c_char_p, c_int]
    x.XConvertSelection.argtypes = [c_void_p, c_ulong, c_ulong, c_ulong, c_ulong, c_ulong]
    x.XFlush.argtypes = [c_void_p]
    x.XCheckTypedWindowEvent.argtypes = [c_void_p, c_ulong, c_int, c_void_p]
    x.XGetWindowProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_long, c_long, c_int, c_ulong,
                                     POINTER(c_ulong), POINTER(c_int), POINTER(c_ulong), POINTER(c_ulong),
                                     POINTER(c_void_p)]
    x.XFree.argtypes = [c_void_p]
    x.XCloseDisplay.argtypes = [c_void_p]

    display = x.XOpenDisplay(None)
    if not display:
        print("no display", file=sys.stderr)
        return 1
    window = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
    clipboard = x.XInternAtom(display, b"CLIPBOARD", 0)
    utf8 = x.XInternAtom(display, b"UTF8_STRING", 0)
    target = x.XInternAtom(display, b"DEMO_CLIPBOARD_TEXT", 0)
    x.XConvertSelection(display, clipboard, utf8, target, window, 0)
    x.XFlush(display)

    # XEvent is 24 longs; a SelectionNotify's property is its eighth.
    event = (c_long * 24)()
    answered = False
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        if x.XCheckTypedWindowEvent(display, window, SELECTION_NOTIFY, byref(event)):
            answered = True
            break
        time.sleep(0.05)
    text = None
    if answered and event[7] != 0:
        kind, fmt, items, after, data = c_ulong(), c_int(), c_ulong(), c_ulong(), c_void_p()
        if x.XGetWindowProperty(display, window, target, 0, 65536, 1, 0, byref(kind), byref(fmt), byref(items),
                                byref(after), byref(data)) == 0 and data.value:
            if fmt.value == 8:
                text = ctypes.string_at(data.value, items.value).decode("utf-8", "replace")
            x.XFree(data)
    x.XCloseDisplay(display)
    if text is None:
        print("the clipboard has no text" if answered else "no clipboard owner answered", file=sys.stderr)
        return 1
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
