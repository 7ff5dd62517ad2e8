#!/usr/bin/env bash
# whole_client_share.sh BUILD_DIR CODEC [SECONDS] [LOAD]: a benchmark, not a
# test. The whole client on software GL under a private Xvfb, streaming a
# 1080p60 clip (CODEC h264 or hevc, 20 Mbit/s, a key unit every 2 s) from
# the loopback host, which answers its key-frame requests over the control
# channel. Prints one line: the share of received frames shown, the sheds
# and key-frame requests the client logged, the client's CPU (user + sys
# over wall time, in cores), with the load average, and the size of the
# client's window as the stream ended (the Xvfb screen, 1920x1200, holds the
# 1080p picture whole, so the window takes the stream's size).
# LOAD "free" (default): client and host run unpinned, on the machine as it
# is. LOAD "pinned": both pinned to CPUs 6 and 7 with a stress-ng worker on
# each of them, less CPU than the stream needs.
# Use a Release build (-DCG_BUILD_BENCHMARKS=ON); DISPLAY_NO picks the Xvfb
# display (default 72). The clips are made once in BUILD_DIR/share-media.
# SHARE_KEEP_LOG=FILE keeps the client's log there; SHARE_KEEP_WORK=1 keeps
# the run's folder (host output, client output, log) and names it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?build dir}" && pwd)
codec=${2:?codec: h264 or hevc}
seconds=${3:-20}
load=${4:-free}
display_no=${DISPLAY_NO:-72}
program="$build/client/CloudGameTQ8"
host_program="$build/tools/loopback_host/loopback_host"
user=bench-user
password=bench-password

media="$build/share-media"
mkdir -p "$media"
clip_seconds=$((seconds + 4))
video="$media/clip-${clip_seconds}s.$codec"
audio="$media/clip-${clip_seconds}s.ogg"
if [ ! -s "$video" ]; then
  echo "share: making a ${clip_seconds}s 1080p60 $codec clip" >&2
  case "$codec" in
  h264)
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -t "$clip_seconds" -pix_fmt yuv420p \
      -c:v libx264 -preset veryfast -tune zerolatency -b:v 20M -maxrate 20M -bufsize 10M -bf 0 -g 120 -threads 4 \
      -x264-params repeat-headers=1:aud=0:scenecut=0 -f h264 "$video.tmp"
    ;;
  hevc)
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -t "$clip_seconds" -pix_fmt yuv420p \
      -c:v libx265 -preset ultrafast -tune zerolatency -b:v 20M -g 120 -threads 4 \
      -x265-params repeat-headers=1:bframes=0:scenecut=0:keyint=120:min-keyint=120:log-level=error \
      -f hevc "$video.tmp"
    ;;
  *) echo "share: codec h264 or hevc" >&2; exit 2 ;;
  esac
  mv "$video.tmp" "$video"
fi
if [ ! -s "$audio" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$clip_seconds" -ac 2 \
    -c:a libopus -b:a 64k -f ogg "$audio.tmp"
  mv "$audio.tmp" "$audio"
fi

work=$(mktemp -d)
pin=()
cleanup() {
  [ -n "${client_pid:-}" ] && kill -KILL "$client_pid" 2>/dev/null || true
  [ -n "${host_pid:-}" ] && kill -KILL "$host_pid" 2>/dev/null || true
  [ -n "${stress_pid:-}" ] && kill "$stress_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "${SHARE_KEEP_WORK:-}" ] && echo "share: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

Xvfb ":$display_no" -screen 0 1920x1200x24 -nolisten tcp -noreset > "$work/xvfb.out" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display_no" LIBGL_ALWAYS_SOFTWARE=1 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/sound.raw"
for _ in $(seq 1 50); do
  xdpyinfo > /dev/null 2>&1 && break
  sleep 0.1
done

if [ "$load" = pinned ]; then
  pin=(taskset -c 6,7)
  stress-ng --cpu 2 --taskset 6,7 --quiet > /dev/null 2>&1 &
  stress_pid=$!
elif [ "$load" != free ]; then
  echo "share: load free or pinned" >&2
  exit 2
fi

control_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
"${pin[@]}" "$host_program" --video "$video" --audio "$audio" --user "$user" --password "$password" \
  --control-port "$control_port" --control-transport quicknet > "$work/host.out" 2>&1 &
host_pid=$!
port=""
for _ in $(seq 1 50); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/host.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "share: the loopback host did not start" >&2; cat "$work/host.out" >&2; exit 1; }

session="$work/session"
mkdir -p "$session"
sed -e "s/^server-port = .*/server-port = $port/" -e "s/^control-enabled = .*/control-enabled = true/" \
  config/sample.conf > "$session/bench.conf"
args=(bench.conf "vantor://127.0.0.1:$port" "$((control_port * 100000 + port))" 0 0 2 "$password" "$user" 1000)
before=$(cut -d' ' -f1 /proc/loadavg)
(cd "$session" && exec "${pin[@]}" /usr/bin/time -f 'cpu %U %S %e' -o "$work/time.out" "$program" "${args[@]}" \
  > client.out 2>&1) &
client_pid=$!

# The host ends about a second after the clip's last unit.
deadline=$((SECONDS + clip_seconds + 60))
while kill -0 "$host_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
kill "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=""
# The client is /usr/bin/time's child: it gets the SIGTERM a launcher sends,
# and time then writes what the client used.
program_pid=$(pgrep -P "$client_pid" | head -n 1 || true)
# The size its window has (the one SDL marks with the client's process id).
window_size=unknown
if [ -n "$program_pid" ]; then
  window_id=$(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | head -n 1 || true)
  if [ -n "$window_id" ]; then
    window_size=$(xdotool getwindowgeometry --shell "$window_id" 2>/dev/null |
      sed -n -e 's/^WIDTH=//p' -e 's/^HEIGHT=//p' | paste -sd x || true)
  fi
fi
[ -n "$program_pid" ] && kill -TERM "$program_pid" 2>/dev/null || true
for _ in $(seq 1 150); do
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null || true
wait "$client_pid" 2>/dev/null || true
client_pid=""
after=$(cut -d' ' -f1 /proc/loadavg)

log=$(find "$session/logs" -name '*.log' 2>/dev/null | head -n 1)
clean() { sed -e 's/\x1b\[[0-9;]*m//g' "$@"; }
summary=$(clean "$session/client.out" | grep '^session:' | tail -n 1 || true)
received=$(sed -n 's/.*frames received \([0-9]*\),.*/\1/p' <<< "$summary")
shown=$(sed -n 's/.* shown \([0-9]*\),.*/\1/p' <<< "$summary")
sheds=$( [ -n "$log" ] && clean "$log" | grep -c 'video units dropped' || true)
asked=$( [ -n "$log" ] && clean "$log" | grep -c 'Request idr frame' || true)
answered=$(grep -c '^key frame requested' "$work/host.out" || true)
read -r _ user_s sys_s wall_s < "$work/time.out" || true
if [ -z "$received" ] || [ "${received:-0}" = 0 ]; then
  echo "share: no session line from the client:" >&2
  clean "$session/client.out" | grep -E "session:|error|ERROR" | tail -n 10 >&2
  tail -n 5 "$work/host.out" >&2
  exit 1
fi
python3 - "$codec" "$load" "$received" "$shown" "${sheds:-0}" "${asked:-0}" "${answered:-0}" \
  "${user_s:-0}" "${sys_s:-0}" "${wall_s:-1}" "$before" "$after" "${window_size:-unknown}" <<'EOF'
import sys
codec, load, received, shown, sheds, asked, answered, user, sys_, wall, before, after, window = sys.argv[1:]
received, shown = int(received), int(shown)
cpu = (float(user) + float(sys_)) / float(wall)
print(f"share: {codec} load={load} window={window} received={received} shown={shown} "
      f"shown_share={shown / received:.3f} sheds={sheds} key_frame_requests={asked} host_answered={answered} "
      f"client_cpu={cpu:.2f} cores (wall {float(wall):.1f} s) loadavg {before} -> {after}")
EOF
if [ -n "${SHARE_KEEP_LOG:-}" ] && [ -n "$log" ]; then cp "$log" "$SHARE_KEEP_LOG"; fi
