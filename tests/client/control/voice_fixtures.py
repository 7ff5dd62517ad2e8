#!/usr/bin/env python3
"""Independent peer for the voice-chat tests: builds the host's 868-byte
voice commands with struct and prints one line per fixture:

    <name> <hex>

With "--corpus FOLDER" it writes each fixture as a file instead (the fuzz
seeds)."""
import os
import struct
import sys

SIZE = 868


def text(value, width):
    raw = value.encode()
    assert len(raw) <= width
    return raw.ljust(width, b"\x00")


def voice(kind, app_text="", open_id="", app_id=0, key="", room="", room_type=0,
          mic=0, speaker=0, loopback=0, volume=0, voice_type=0, raw_app=None, raw_key=None):
    body = struct.pack(">HBB", SIZE, kind, 0)
    body += raw_app if raw_app is not None else text(app_text, 64)
    body += text(open_id, 64)
    body += struct.pack("<I", app_id)
    body += raw_key if raw_key is not None else text(key, 128)
    body += text(room, 64)
    body += struct.pack("<I", room_type)
    body += bytes(848 - len(body))
    body += struct.pack("<IIIII", mic, speaker, loopback, volume, voice_type)
    assert len(body) == SIZE
    return body


def fixtures():
    f = {}
    f["init"] = voice(0x96, app_text="1400089356", open_id="player-1")
    f["uninit"] = voice(0x97)
    f["auth"] = voice(0x98, app_id=1400089356, open_id="player-1", key="K3y-s3cr3t-t0ken", room="room-7")
    f["enter"] = voice(0x99, room="room-7", room_type=2)
    f["exit"] = voice(0x9A)
    f["mic_on"] = voice(0x9B, mic=1)
    f["mic_off"] = voice(0x9B, mic=0)
    f["speaker_on"] = voice(0x9C, speaker=7)
    f["loopback_on"] = voice(0x9D, loopback=1)
    f["block"] = voice(0x9E, open_id="noisy-9")
    f["unblock"] = voice(0x9F, open_id="noisy-9")
    f["mic_volume"] = voice(0xA0, volume=80)
    f["speaker_volume"] = voice(0xA1, volume=0xFFFFFFFF)
    f["voice_type"] = voice(0xA2, voice_type=3)
    # Texts that fill their whole field, without a NUL inside it.
    f["full_fields"] = voice(0x98, raw_app=b"A" * 64, open_id="B" * 64, app_id=5,
                             raw_key=b"k" * 128, room="R" * 64, room_type=9)
    return f


def main():
    fx = fixtures()
    if len(sys.argv) == 3 and sys.argv[1] == "--corpus":
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, data in fx.items():
            with open(os.path.join(sys.argv[2], name), "wb") as out:
                out.write(data)
        return
    for name, data in fx.items():
        print(name, data.hex())


if __name__ == "__main__":
    main()
