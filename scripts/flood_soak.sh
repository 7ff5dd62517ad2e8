#!/usr/bin/env bash
# flood_soak.sh [SECONDS] [KIND ...]: floods the real CloudGameTQ8 with one
# kind of host message at a time (for SECONDS each, default 20) from the
# loopback host on a private Xvfb, and prints per kind whether the client
# lived through it, its resident size at the start and at most, its most
# threads and child processes, the size of its log folder, and whether the
# first SIGTERM ended it with status 0 within 3 s. Not run by CI: it takes
# some ten minutes. Openers and file dialogs are stand-ins that only sleep.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
CLIENT=$BUILD/client/CloudGameTQ8
HOST=$BUILD/tools/loopback_host/loopback_host
SECONDS_EACH=${1:-20}
shift || true
KINDS=("$@")
[ ${#KINDS[@]} -gt 0 ] || KINDS=(openurl textinput warp showcursor setcursor dyncursor clipboard title gamemsg \
    streamrsp export import shellopendir stats swapmouse savealert initopendir offer resource voice)
for p in "$CLIENT" "$HOST"; do [ -x "$p" ] || { echo "missing $p (build it first)"; exit 2; }; done
command -v Xvfb >/dev/null && command -v ffmpeg >/dev/null || { echo "needs Xvfb and ffmpeg"; exit 2; }

WORK=$(mktemp -d /tmp/flood_soak.XXXXXX)
trap 'kill $XVFB 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/bin"
for stub in xdg-open zenity; do printf '#!/bin/sh\nsleep 1\nexit 1\n' > "$WORK/bin/$stub"; chmod +x "$WORK/bin/$stub"; done
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=30 -t 2 -c:v libx264 -g 15 \
    -bsf:v h264_mp4toannexb -f h264 "$WORK/game.h264" || exit 2
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null)
XVFB=$!
read -r -t 10 DISPLAY_NUMBER <&3 || { echo "Xvfb did not start"; exit 2; }
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp}
# In the sanitizer build: a small quarantine of freed blocks and short
# allocation stacks, so that the resident size follows what the client holds.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=4:malloc_context_size=4}

# The control script's flood for a kind: host message type and body (the
# bytes from offset 3, in hexadecimal), or whole script lines.
script_for() {
    python3 - "$1" <<'EOF'
import sys
kind = sys.argv[1]
N = 1000000
def body(size, fields=()):
    b = bytearray(size - 3)
    for at, data in fields:
        b[at - 3:at - 3 + len(data)] = data
    return b.hex()
le = lambda v, n=4: v.to_bytes(n, "little")
text = lambda t: t.encode() + b"\0"
flood = lambda t, size, fields=(): print(f"flood {N} {t} {body(size, fields)}")
if kind == "openurl": flood(5, 64, [(24, text("http://127.0.0.1/x"))])
elif kind == "textinput": flood(6, 20, [(4, b"\0\0\0\1"), (8, b"\0\0\0\1")])
elif kind == "warp": flood(8, 12, [(8, le(100, 2)), (10, le(50, 2))])
elif kind == "showcursor": flood(10, 8, [(4, b"\1")])
elif kind == "setcursor": flood(11, 8, [(4, b"\0\x40")])
elif kind == "dyncursor": flood(12, 1024, [(4, le(1000)), (8, le(7, 2)), (10, b"\1\1"), (12, b"\x5a" * 1000)])
elif kind == "clipboard": flood(13, 12, [(4, le(3)), (8, text("ab"))])
elif kind == "title":
    for i in range(200000): print("title Flood A" if i % 2 == 0 else "title Flood B")
elif kind == "gamemsg": flood(17, 48, [(3, le(1)), (40, le(7))])
elif kind == "streamrsp": flood(18, 16)
elif kind == "export":
    for i in range(20000): print(f"export f{i}.dat - 2 100")
elif kind == "import": flood(22, 16, [(4, le(2)), (8, text("p"))])
elif kind == "shellopendir": flood(26, 48, [(24, text("screenshot\\dcim\\a.png"))])
elif kind == "stats": flood(28, 262)
elif kind == "swapmouse": flood(29, 8, [(4, b"\1")])
elif kind == "savealert": flood(30, 721, [(7, text("1")), (19, text("cGljLnBuZw=="))])
elif kind == "initopendir": flood(31, 48, [(24, text("folder\\a.png"))])
elif kind == "offer": print("offer 9 pic.png userdata\\soak 100000")
elif kind == "resource": flood(37, 48, [(4, le(1)), (8, le(2)), (24, text("user"))])
elif kind == "voice": flood(150, 868)
else: sys.exit(f"unknown kind {kind}")
EOF
}

printf '%-13s %-5s %9s %9s %7s %8s %8s %s\n' kind alive rss0_kB rssmax_kB threads children logs_kB first_sigterm
for kind in "${KINDS[@]}"; do
    dir="$WORK/$kind"
    mkdir -p "$dir"
    printf 'window-title = CloudGameTQ8 %%d (%%dx%%d)\ncontrol-enabled = true\n' > "$dir/c.conf"
    { echo "wait 1500"; script_for "$kind"; } > "$dir/host.script" || continue
    port=$((21000 + RANDOM % 400))
    "$HOST" --video "$WORK/game.h264" --loop --control-port $port --control-transport tcp \
        --control-script "$dir/host.script" > "$dir/host.out" 2>&1 &
    host=$!
    for _ in $(seq 50); do grep -q "listening on" "$dir/host.out" && break; sleep 0.1; done
    media=$(grep -o "listening on 127.0.0.1:[0-9]*" "$dir/host.out" | head -1 | cut -d: -f2)
    (cd "$dir" && PATH="$WORK/bin:$PATH" DISPLAY=:$DISPLAY_NUMBER LIBGL_ALWAYS_SOFTWARE=1 SDL_AUDIODRIVER=dummy \
        exec "$CLIENT" c.conf "vantor://127.0.0.1:$media" $((port * 100000 + media)) 0 0 1 pw player 1000 \
        > client.out 2>&1) &
    client=$!
    sleep 1.5
    rss0=$(awk '/VmRSS/{print $2}' /proc/$client/status 2>/dev/null || echo 0)
    rssmax=$rss0 threads=0 children=0 alive=yes
    end=$((SECONDS + SECONDS_EACH))
    while [ $SECONDS -lt $end ]; do
        if ! kill -0 $client 2>/dev/null; then alive=no; break; fi
        r=$(awk '/VmRSS/{print $2}' /proc/$client/status 2>/dev/null || echo 0)
        t=$(ls /proc/$client/task 2>/dev/null | wc -l)
        c=$(pgrep -P $client | wc -l)
        [ "${r:-0}" -gt "$rssmax" ] && rssmax=$r
        [ "$t" -gt "$threads" ] && threads=$t
        [ "$c" -gt "$children" ] && children=$c
        sleep 0.5
    done
    logs=$(du -sk "$dir/logs" 2>/dev/null | cut -f1)
    verdict="-"
    if [ $alive = yes ]; then
        kill -TERM $client
        for _ in $(seq 30); do kill -0 $client 2>/dev/null || break; sleep 0.1; done
        if kill -0 $client 2>/dev/null; then
            verdict="no (still running after 3 s)"
            kill -KILL $client
            wait $client 2>/dev/null
        else
            wait $client
            status=$?
            [ $status = 0 ] && verdict="yes (0)" || verdict="no (status $status)"
        fi
    else
        wait $client
        verdict="ended before: status $?"
    fi
    kill $host 2>/dev/null
    wait $host 2>/dev/null
    printf '%-13s %-5s %9s %9s %7s %8s %8s %s\n' "$kind" $alive "$rss0" "$rssmax" $threads $children "${logs:-0}" \
        "$verdict"
done
