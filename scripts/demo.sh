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
# The control channel runs over QuickNet. Once the client is connected the
# host's control script sets the window title, puts a text on the
# clipboard, exports a game file and offers a picture, which the client
# fetches from a small HTTP server on 127.0.0.1; the job checks both files.
# Without a display it runs under a private Xvfb, types and clicks with
# xdotool (the click at the window's centre must reach the host at the
# picture's centre: the job prints what the host received beside that), unfolds the overlay's floating panel (drawn from the pictures the
# repository ships) and saves a screenshot of the window near the end of the
# clip (the sound then goes to a file).
# Every step beyond the media session is bounded in time and its failure is
# reported; only the session itself decides the exit status.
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

# What the run leaves behind: the screenshot, the sound file and the
# client's working folder (its log and the files the host sent), made anew
# on every run.
output="$build/demo-output"
session="$output/session"
mkdir -p "$output"
rm -rf "$session"
rm -f "$output/screenshot.png" "$output/demo-sound.raw"
mkdir -p "$session"

# ---- the clip, made once ---------------------------------------------------
# Its picture's size: the host's positions (the click's below) are in it.
clip_width=640
clip_height=360
media="$build/demo-media"
video="$media/clip-${seconds}s-4slices.h264"
audio="$media/clip-${seconds}s.ogg"
mkdir -p "$media"
if [ ! -s "$video" ] || [ ! -s "$audio" ]; then
  font=/usr/share/fonts/truetype/freefont/FreeSans.ttf
  counter="drawtext=fontfile=$font:text='frame %{n}':x=20:y=20:fontsize=40:fontcolor=white:box=1:boxcolor=black@0.6"
  source="testsrc2=size=${clip_width}x${clip_height}:rate=30,$counter"
  if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=64x64:rate=1,$counter" -frames:v 1 -f null - 2>/dev/null; then
    echo "demo: drawtext is not available, using testsrc's own counter"
    source="testsrc=size=${clip_width}x${clip_height}:rate=30"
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

# The host's side: its output, its control script and the files it sends.
work=$(mktemp -d)
cleanup() {
  [ -n "${client_pid:-}" ] && kill -KILL "$client_pid" 2>/dev/null || true
  [ -n "${host_pid:-}" ] && kill -KILL "$host_pid" 2>/dev/null || true
  [ -n "${http_pid:-}" ] && kill "$http_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# True once process $1 has ended, waiting at most $2 tenths of a second.
ended_within() {
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

# ---- a display -------------------------------------------------------------
headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
  display_no=""
  if command -v Xvfb >/dev/null; then
    exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null & echo "pid $!"; wait)
    read -r -t 5 _ xvfb_pid <&3 || true
    read -r -t 10 display_no <&3 || true
  fi
  if [ -n "$display_no" ]; then
    export DISPLAY=":$display_no"
    export LIBGL_ALWAYS_SOFTWARE=1
    headless=1
    echo "demo: no display, running under a private Xvfb ($DISPLAY)"
  else
    echo "demo: no display and no Xvfb that started, using SDL's dummy video driver (no window, no screenshot)"
    export SDL_VIDEODRIVER=dummy
  fi
fi
if [ "$headless" = 1 ] || [ "${SDL_VIDEODRIVER:-}" = dummy ]; then
  # No sound card either: SDL writes what it would play into a file.
  export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk}
  export SDL_DISKAUDIOFILE=${SDL_DISKAUDIOFILE:-$output/demo-sound.raw}
fi
xdo=0
[ "$headless" = 1 ] && command -v xdotool >/dev/null && xdo=1

cd "$work"

# ---- the picture server ----------------------------------------------------
# The host offers a picture from an HTTP service on the stream's server
# address; a small Python server plays it.
mkdir -p files/served
python3 -u -m http.server --bind 127.0.0.1 --directory files/served 0 > http.out 2>&1 &
http_pid=$!
http_port=""
for _ in $(seq 1 50); do
  http_port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' http.out)
  [ -n "$http_port" ] && break
  kill -0 "$http_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$http_port" ]; then
  echo "demo: picture server (python3 http.server) on 127.0.0.1:$http_port"
else
  echo "demo: the picture server did not start, the host offers no picture:"
  sed -e 's/^/  /' http.out | tail -n 5
fi

# ---- the host's control script ---------------------------------------------
script_args=()
if python3 "$root/scripts/demo_control_script.py" --files files --account "$user" \
     ${http_port:+--http-port "$http_port"} > control.script 2> script.err; then
  script_args=(--control-script control.script)
  echo "demo: the host's control script: title, clipboard, a game file export${http_port:+ and a picture offer}"
else
  echo "demo: the control script was not made, the host sends no messages of its own:"
  sed -e 's/^/  /' script.err | tail -n 5
fi

# ---- the game host ---------------------------------------------------------
# The host serves the control channel over QuickNet (UDP, every local IPv4
# address) on a free port; the client learns it from the packed ports
# (controller * 100000 + media).
control_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
"$host_program" --video "$video" --audio "$audio" --user "$user" --password "$password" --loss "$loss" \
  --control-port "$control_port" --control-transport quicknet "${script_args[@]}" > host.out 2>&1 &
host_pid=$!
port=""
for _ in $(seq 1 50); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' host.out)
  [ -n "$port" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the loopback host did not start:"
  cat host.out
  exit 1
fi
echo "demo: loopback game host streaming the clip on 127.0.0.1:$port, dropping $loss % of its datagrams;"
echo "demo: its control server listens on QuickNet (UDP) port $control_port"

# The overlay draws its floating button and panel from the pictures the
# repository ships, read below the client's working folder.
overlay=0
if grep -qa "config/UI/SuspensionImage" "$program"; then
  if mkdir -p "$session/config/UI" && cp -R "$root/config/UI/SuspensionImage" "$session/config/UI/"; then
    overlay=1
  else
    echo "demo: the overlay's pictures were not copied, its floating button does not show"
  fi
fi

# The sample configuration with the host's media port and the control channel on.
sed -e "s/^server-port = .*/server-port = $port/" -e "s/^control-enabled = .*/control-enabled = true/" \
  "$root/config/sample.conf" > "$session/demo.conf"

# ---- the client ------------------------------------------------------------
# config, URL, packed ports, player flags (0: software decoding), fullscreen,
# transport (2: QuickNet), password, user, bitrate (kB/s)
args=(demo.conf "vantor://127.0.0.1:$port" "$((control_port * 100000 + port))" 0 0 2 "$password" "$user" 1000)
echo "demo: $program ${args[*]/$password/<password>}"
echo "demo: its working folder: $session"
(cd "$session" && exec "$program" "${args[@]}" > client.out 2>&1) &
client_pid=$!

# The client's main window (the host's title also starts with its name).
client_window() {
  timeout 5 xdotool search --onlyvisible --name "CloudGameTQ8" 2>/dev/null | tail -n 1 || true
}

# Clicks the overlay's floating button (150 points square, 10 from the
# window's top left corner) and waits at most 3 s for its panel to unfold
# beside it; true when a screen grab shows the panel.
unfold_panel() {
  local window=$1 X=0 Y=0 _
  eval "$(timeout 5 xdotool getwindowgeometry --shell "$window" 2>/dev/null | grep -E '^[XY]=[0-9]+$')"
  timeout 5 xdotool mousemove $((X + 85)) $((Y + 85)) sleep 0.3 click 1 || return 1
  for _ in $(seq 1 10); do
    timeout 5 ffmpeg -nostdin -v error -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 \
      -f rawvideo -pix_fmt rgb24 - 2>/dev/null |
      python3 "$root/scripts/demo_overlay.py" probe 1280 $((X + 257)) $((Y + 141)) && return 0
    sleep 0.2
  done
  return 1
}

# The host ends about a second after the last unit of the clip.
shot=""
typed=0
panel=""
deadline=$((SECONDS + seconds + 20))
while kill -0 "$host_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
  sleep 0.2
  # A player's input: once a few seconds of the clip have played, type a
  # word and click into the window, as a person at the display would; the
  # host prints every key and button it receives.
  if [ "$typed" = 0 ] && [ "$xdo" = 1 ] && [ "$(grep -c '^traffic: ' host.out)" -ge 3 ]; then
    typed=1
    window=$(client_window)
    if [ -n "$window" ]; then
      WIDTH=0 HEIGHT=0
      eval "$(timeout 5 xdotool getwindowgeometry --shell "$window" 2>/dev/null | grep -E '^(WIDTH|HEIGHT)=[0-9]+$')"
      click_at="$((WIDTH / 2)) $((HEIGHT / 2))"
      echo "demo: typing \"hello\" and clicking at the window's centre (${click_at/ /, } of ${WIDTH}x$HEIGHT) with xdotool"
      timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
      # shellcheck disable=SC2086 # the two numbers of click_at
      timeout 10 xdotool mousemove --window "$window" $click_at click 1 type --delay 40 hello ||
        echo "demo: xdotool did not finish typing"
    else
      echo "demo: xdotool found no client window, nothing typed"
    fi
  fi
  # Then the floating button over the picture unfolds its panel, which
  # stays open for the screenshot.
  if [ "$panel" = "" ] && [ "$overlay" = 1 ] && [ "$xdo" = 1 ] && [ "$(grep -c '^traffic: ' host.out)" -ge 5 ]; then
    window=$(client_window)
    if [ -n "$window" ] && unfold_panel "$window"; then
      panel="unfolded by a click on the floating button"
    else
      panel="did not unfold after a click on the floating button"
    fi
    echo "demo: the overlay's panel $panel"
  fi
  if [ -z "$shot" ] && [ "$headless" = 1 ] && grep -q '^traffic: .*frames=0 ' host.out; then
    # The clip has been sent; its last picture is on the screen.
    shot="$output/screenshot.png"
    timeout 10 ffmpeg -nostdin -v error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$shot" || shot=""
  fi
done
if [ -z "$shot" ] && [ "$headless" = 1 ]; then
  shot="$output/screenshot.png"
  timeout 10 ffmpeg -nostdin -v error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$shot" || shot=""
fi
title=""
if [ "$xdo" = 1 ]; then
  window=$(client_window)
  [ -n "$window" ] && title=$(timeout 5 xdotool getwindowname "$window" 2>/dev/null || true)
fi
# The clipboard's owner is the client while it runs: ask it now.
clipboard=""
if [ "$headless" = 1 ]; then
  clipboard=$(timeout 8 python3 "$root/scripts/demo_clipboard.py" 2>&1) || clipboard="(not read: ${clipboard:-time-out})"
fi

# What the host's script sent has landed once the export is whole and the
# picture renamed into place; a slow download gets a few more seconds.
save_sent="$work/files/demo-save.dat"
picture_sent=$(find "$work/files/served" -type f 2>/dev/null | head -n 1)
landed() { find "$session/userdata" -type f -name "$1" 2>/dev/null | head -n 1; }
for _ in $(seq 1 50); do
  save_got=$(landed demo-save.dat)
  picture_got=$(landed demo-picture.png)
  { [ -z "${script_args[*]}" ] || { [ -n "$save_got" ] && cmp -s "$save_got" "$save_sent"; }; } &&
    { [ -z "$http_port" ] || [ -n "$picture_got" ]; } && break
  sleep 0.1
done

kill "$host_pid" 2>/dev/null || true
ended_within "$host_pid" 50 || { echo "demo: the loopback host did not end, stopping it"; kill -KILL "$host_pid"; }
wait "$host_pid" 2>/dev/null || true
host_pid=""

echo "demo: the clip has been sent; asking the client to quit (SIGTERM)"
kill -TERM "$client_pid" 2>/dev/null || true
status=0
if ! ended_within "$client_pid" 150; then
  echo "demo: CloudGameTQ8 did not end within 15 s of SIGTERM, killing it"
  kill -KILL "$client_pid" 2>/dev/null || true
fi
wait "$client_pid" || status=$?
client_pid=""
kill "$http_pid" 2>/dev/null || true
wait "$http_pid" 2>/dev/null || true
http_pid=""

# The click at the window's centre must reach the host at the picture's
# centre (within 3 %, a pixel or two of rounding).
if [ -n "${click_at:-}" ]; then
  expected_x=$((clip_width / 2)) expected_y=$((clip_height / 2))
  pressed=$(grep -m 1 '^control: button .* pressed=1 ' "$work/host.out" || true)
  got_x=$(sed -n 's/.* x=\([0-9]*\) y=\([0-9]*\) .*/\1/p' <<< "$pressed")
  got_y=$(sed -n 's/.* x=\([0-9]*\) y=\([0-9]*\) .*/\2/p' <<< "$pressed")
  if [ -z "$got_x" ] || [ -z "$got_y" ]; then
    echo "demo: the click at the window's centre did not reach the host (expected at the picture's centre ($expected_x, $expected_y))"
  elif (( (got_x - expected_x) * (got_x - expected_x) * 10000 > 9 * clip_width * clip_width ||
          (got_y - expected_y) * (got_y - expected_y) * 10000 > 9 * clip_height * clip_height )); then
    echo "demo: the click at the window's centre reached the host at ($got_x, $got_y), expected the picture's centre ($expected_x, $expected_y): they differ, the click landed elsewhere in the picture"
  else
    echo "demo: the click at the window's centre reached the host at ($got_x, $got_y), expected the picture's centre ($expected_x, $expected_y): as expected"
  fi
fi

# A raw script line is shown by its type and size, not its bytes.
shorten_raw() {
  awk '{
    if (match($0, /: raw [0-9a-f]+$/)) {
      hex = substr($0, RSTART + 6)
      type = (index("0123456789abcdef", substr(hex, 5, 1)) - 1) * 16 + index("0123456789abcdef", substr(hex, 6, 1)) - 1
      printf "%s: raw message type %d, %d bytes\n", substr($0, 1, RSTART - 1), type, length(hex) / 2
    } else print
  }'
}
echo "demo: loopback host output (media, and the control messages it received but the"
echo "      client's $(grep -c '^control: stream ' host.out || true) loss reports):"
grep -v '^control: stream ' host.out | shorten_raw | sed -e 's/^/  /'
log=$(find "$session/logs" -name '*.log' 2>/dev/null | head -n 1)
if [ -n "$log" ]; then
  echo "demo: client log $log ($(wc -l < "$log") lines), its media lines:"
  sed -e 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -E 'Video parse succeed|Audio device opened|get IDR|detect packet loss|request sent|rebuilt by parity|re-requested|session:' |
    head -n 20 | sed -e 's/^/  /'
  echo "demo: its control, host-message and desktop lines:"
  sed -e 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -aE 'quicknet: (new connect|status change)|set title:|exportSavePath|SAVEPICTURE|getUrl|crash report: started|RegisterNetworkChangeCallback|sleep/wake|thread_quicknet exited|CrossShowToast level:0' |
    head -n 16 | cut -c1-200 | sed -e 's/^/  /'
else
  echo "demo: the client wrote no log"
fi
[ -n "$shot" ] && echo "demo: screenshot of the window: $shot"
[ -n "$panel" ] && echo "demo: the overlay over the picture: its floating panel $panel before the screenshot"
[ -n "$title" ] && echo "demo: the window's title now: \"$title\""
[ -n "$clipboard" ] && echo "demo: the display's clipboard: \"$clipboard\""
[ -n "${SDL_DISKAUDIOFILE:-}" ] && [ -s "${SDL_DISKAUDIOFILE}" ] &&
  echo "demo: sound written to $SDL_DISKAUDIOFILE (48 kHz, 16-bit stereo)"

# The file bridge: what the host sent and what landed.
if [ -n "${script_args[*]}" ]; then
  sent_sum=$(sha256sum < "$save_sent" | cut -c1-64)
  if [ -n "$save_got" ] && cmp -s "$save_got" "$save_sent"; then
    echo "demo: exported game file saved as $save_got"
    echo "      ($(wc -c < "$save_got") bytes, sha256 $sent_sum, the same as the host sent)"
  elif [ -n "$save_got" ]; then
    echo "demo: exported game file $save_got differs from what the host sent (sha256 $(sha256sum < "$save_got" | cut -c1-64), sent $sent_sum)"
  else
    echo "demo: the exported game file was not written (sent sha256 $sent_sum)"
  fi
fi
if [ -n "$http_port" ] && [ -n "${script_args[*]}" ]; then
  requests=$(grep -c '"GET ' http.out || true)
  if [ -n "$picture_got" ] && cmp -s "$picture_got" "$picture_sent"; then
    echo "demo: offered picture fetched over HTTP ($requests request) and saved as $picture_got"
    echo "      ($(wc -c < "$picture_got") bytes, the same as served)"
  elif [ -n "$picture_got" ]; then
    echo "demo: offered picture saved as $picture_got but it differs from the one served"
  else
    echo "demo: the offered picture was not saved ($requests HTTP requests)"
  fi
fi

summary=$(sed -e 's/\x1b\[[0-9;]*m//g' "$session/client.out" | grep '^session:' | tail -n 1 || true)
echo "demo: ${summary:-the client printed no session counts}"
if [ "$status" -eq 0 ]; then
  echo "demo: CloudGameTQ8 ended cleanly (exit status 0)"
else
  echo "demo: CloudGameTQ8 ended with exit status $status; its output:"
  sed -e 's/\x1b\[[0-9;]*m//g' "$session/client.out" | tail -n 40 | sed -e 's/^/  /'
  exit "$status"
fi
