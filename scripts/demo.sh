#!/usr/bin/env bash
# demo.sh BUILD_DIR: the main job, run on an already built tree.
# A whole streaming session on this machine: makes a short test clip once
# (moving test pattern with a frame counter, H.264 with parameter sets on
# every key frame, a 440 Hz Opus tone), starts the loopback game host on it,
# starts CloudGameTQ8 against it with a key made from a user name and
# password, and once the clip has been sent asks the client to quit as a
# launcher would (SIGTERM). It prints the client's session counts: frames
# received, shown, lost, rebuilt by parity, packets re-requested. The clip
# is cut into four slices per picture, as game hosts' encoders do, so the
# client's slice threads share each picture.
# Without a display it runs under a private Xvfb and saves a screenshot of
# the window near the end of the clip (the sound then goes to a file).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
program="$build/client/CloudGameTQ8"
host_program="$build/tools/loopback_host/loopback_host"
seconds=${DEMO_SECONDS:-8}
# The host drops this share of its datagrams, so the run shows parity
# recovery and re-requests at work.
loss=${DEMO_LOSS:-3}
user=demo-user
password=demo-password

# A sanitizer build (build-test) reports leaks inside system libraries.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}

# What the run leaves behind: the screenshot and the sound file.
output="$build/demo-output"
mkdir -p "$output"

# ---- the clip, made once ---------------------------------------------------
media="$build/demo-media"
video="$media/clip-${seconds}s-4slices.h264"
audio="$media/clip-${seconds}s.ogg"
mkdir -p "$media"
if [ ! -s "$video" ] || [ ! -s "$audio" ]; then
  font=/usr/share/fonts/truetype/freefont/FreeSans.ttf
  counter="drawtext=fontfile=$font:text='frame %{n}':x=20:y=20:fontsize=40:fontcolor=white:box=1:boxcolor=black@0.6"
  source="testsrc2=size=640x360:rate=30,$counter"
  if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=64x64:rate=1,$counter" -frames:v 1 -f null - 2>/dev/null; then
    echo "demo: drawtext is not available, using testsrc's own counter"
    source="testsrc=size=640x360:rate=30"
  fi
  echo "demo: making a ${seconds}s test clip in $media"
  ffmpeg -nostdin -v error -y -f lavfi -i "$source" -t "$seconds" -pix_fmt yuv420p \
    -c:v libx264 -profile:v baseline -bf 0 -g 30 -tune zerolatency \
    -x264-params repeat-headers=1:aud=0:scenecut=0:slices=4 -bsf:v h264_mp4toannexb -f h264 "$video.tmp"
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -ac 2 \
    -c:a libopus -b:a 64k -fec 1 -packet_loss 10 -f ogg "$audio.tmp"
  mv "$video.tmp" "$video"
  mv "$audio.tmp" "$audio"
fi

work=$(mktemp -d)
cleanup() {
  [ -n "${client_pid:-}" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "${host_pid:-}" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- a display -------------------------------------------------------------
headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
  if command -v Xvfb >/dev/null; then
    exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!"; wait)
    read -r _ xvfb_pid <&3
    read -r display_no <&3
    export DISPLAY=":$display_no"
    export LIBGL_ALWAYS_SOFTWARE=1
    headless=1
    echo "demo: no display, running under a private Xvfb ($DISPLAY)"
  else
    echo "demo: no display and no Xvfb, using SDL's dummy video driver (no window, no screenshot)"
    export SDL_VIDEODRIVER=dummy
  fi
fi
if [ "$headless" = 1 ] || [ "${SDL_VIDEODRIVER:-}" = dummy ]; then
  # No sound card either: SDL writes what it would play into a file.
  export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk}
  export SDL_DISKAUDIOFILE=${SDL_DISKAUDIOFILE:-$output/demo-sound.raw}
fi

# ---- the game host ---------------------------------------------------------
cd "$work"
# The host also serves the control channel over TCP on a free port of its
# own; the client learns it from the packed ports (controller * 100000 + media).
control_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$host_program" --video "$video" --audio "$audio" --user "$user" --password "$password" --loss "$loss" \
  --control-port "$control_port" --control-transport tcp > host.out 2>&1 &
host_pid=$!
port=""
for _ in $(seq 1 50); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' host.out)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the loopback host did not start:"
  cat host.out
  exit 1
fi
echo "demo: loopback game host streaming the clip on 127.0.0.1:$port, dropping $loss % of its datagrams;"
echo "demo: its control server listens on TCP port $control_port"

# The sample configuration with the host's media port and the control channel on.
sed -e "s/^server-port = .*/server-port = $port/" -e "s/^control-enabled = .*/control-enabled = true/" \
  "$root/config/sample.conf" > demo.conf

# ---- the client ------------------------------------------------------------
# config, URL, packed ports, player flags (0: software decoding), fullscreen,
# transport, password, user, bitrate (kB/s)
args=(demo.conf "vantor://127.0.0.1:$port" "$((control_port * 100000 + port))" 0 0 1 "$password" "$user" 1000)
echo "demo: $program ${args[*]/$password/<password>}"
"$program" "${args[@]}" > client.out 2>&1 &
client_pid=$!

# The host ends about a second after the last unit of the clip.
shot=""
typed=0
deadline=$((SECONDS + seconds + 20))
while kill -0 "$host_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
  sleep 0.2
  # A player's input: once a few seconds of the clip have played, type a
  # word and click into the window, as a person at the display would; the
  # host prints every key and button it receives.
  if [ "$typed" = 0 ] && [ "$headless" = 1 ] && command -v xdotool >/dev/null &&
     [ "$(grep -c '^traffic: ' host.out)" -ge 3 ]; then
    typed=1
    window=$(xdotool search --name "CloudGameTQ8" 2>/dev/null | head -n 1 || true)
    if [ -n "$window" ]; then
      echo "demo: typing \"hello\" and clicking into the window with xdotool"
      xdotool windowfocus --sync "$window" 2>/dev/null || true
      xdotool mousemove --window "$window" 200 150 click 1 type --delay 40 hello || true
    fi
  fi
  if [ -z "$shot" ] && [ "$headless" = 1 ] && grep -q '^traffic: .*frames=0 ' host.out; then
    # The clip has been sent; its last picture is on the screen.
    shot="$output/screenshot.png"
    ffmpeg -nostdin -v error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$shot" || shot=""
  fi
done
if [ -z "$shot" ] && [ "$headless" = 1 ]; then
  shot="$output/screenshot.png"
  ffmpeg -nostdin -v error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$shot" || shot=""
fi
kill "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=""

echo "demo: the clip has been sent; asking the client to quit (SIGTERM)"
kill -TERM "$client_pid" 2>/dev/null || true
status=0
wait "$client_pid" || status=$?
client_pid=""

echo "demo: loopback host output (media, and the control messages it received but the"
echo "      client's $(grep -c '^control: stream ' host.out || true) loss reports):"
grep -v '^control: stream ' host.out | sed -e 's/^/  /'
log=$(find logs -name '*.log' | head -n 1)
echo "demo: client log $log ($(wc -l < "$log") lines), its media lines:"
sed -e 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -E 'Video parse succeed|Audio device opened|get IDR|detect packet loss|request sent|rebuilt by parity|re-requested|session:' |
  head -n 20 | sed -e 's/^/  /'
[ -n "$shot" ] && echo "demo: screenshot of the window: $shot"
[ -n "${SDL_DISKAUDIOFILE:-}" ] && [ -s "${SDL_DISKAUDIOFILE}" ] &&
  echo "demo: sound written to $SDL_DISKAUDIOFILE (48 kHz, 16-bit stereo)"
summary=$(sed -e 's/\x1b\[[0-9;]*m//g' client.out | grep '^session:' | tail -n 1 || true)
echo "demo: ${summary:-the client printed no session counts}"
if [ "$status" -eq 0 ]; then
  echo "demo: CloudGameTQ8 ended cleanly (exit status 0)"
else
  echo "demo: CloudGameTQ8 ended with exit status $status; its output:"
  sed -e 's/\x1b\[[0-9;]*m//g' client.out | tail -n 40 | sed -e 's/^/  /'
  exit "$status"
fi
