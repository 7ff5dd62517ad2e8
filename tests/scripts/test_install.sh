#!/usr/bin/env bash
# scripts/install-deps.sh and scripts/check_services.sh run whole, on copies
# that act on a folder of the test's own (their root), with recording fakes
# of apt-get, dpkg-query, update-rc.d, systemctl and sudo first on PATH:
# nothing is installed and no service of the machine is touched. The cases:
# the run killed (SIGKILL) and stopped (SIGTERM) while apt configures, with
# and without a policy of the machine's; a run killed whose apt has ended
# but is a zombie nobody reaps; a run waiting for another's lock stopped
# meanwhile; a listed package whose service its user had on before the
# install; and a service an earlier run brought in, found running by the
# next run, which stops it (or fails, naming it, when it does not end). A
# killed run is finished by the next, which first waits for the apt it left
# going on, but not for one that has ended (then the machine's policy is
# back whole, what it installed recorded and turned off); a stopped run
# passes the stop to apt and waits for it before lifting the policy; a
# waiting run stopped (SIGTERM, SIGINT or SIGHUP) ends at once as stopped,
# touching nothing and leaving the other's policy alone; the check covers
# what apt brought in; the package its user had keeps its service on and
# running.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo="$here/../.."
work=$(mktemp -d)
daemons=()
cleanup() {
  local pid
  for pid in "${daemons[@]}"; do kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/scripts/expect.sh
source "$here/expect.sh"

# Waits until the command succeeds, at most 30 s.
wait_until() {
  for _ in $(seq 1 600); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}
alive() { kill -0 "$1" 2>/dev/null; }
# Ended: gone, or a child of ours not yet waited for.
ended() { ! alive "$1" || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# ---- the fakes ---------------------------------------------------------------
# The packages they know: name, priority, service (- for none), and the
# packages apt brings in with it. cg-build brings in dbus, which has a
# service, as a real install's build tools bring in a bus.
fakes="$work/bin"
mkdir -p "$fakes"
cat > "$work/catalog" <<'EOF'
cg-build optional - dbus
dbus optional dbus
tinyproxy optional tinyproxy
EOF

# The fake dpkg database: "status" (package priority) and "files" (package
# path) under the root's fake-dpkg/.
cat > "$fakes/dpkg-query" <<'EOF'
#!/usr/bin/env bash
db="$FAKE_ROOT/fake-dpkg"
touch "$db/status" "$db/files"
rc=0
case $1 in
  -W)
    format=${2#-f=}
    shift 2
    [ $# -gt 0 ] || set -- $(awk '{ print $1 }' "$db/status")
    for p in "$@"; do
      priority=$(awk -v p="$p" '$1 == p { print $2 }' "$db/status")
      if [ -z "$priority" ]; then echo "dpkg-query: no packages found matching $p" >&2; rc=1; continue; fi
      case $format in
        *Status-Abbrev*) printf 'ii  %s\n' "$p" ;;
        *'${Package} ${Priority}'*) printf '%s %s\n' "$p" "$priority" ;;
        *) printf '%s' "$priority" ;;
      esac
    done ;;
  -S)
    shift
    for f in "$@"; do
      owners=$(awk -v f="$f" '$2 == f { print $1 }' "$db/files" | paste -sd, | sed -e 's/,/, /g')
      if [ -n "$owners" ]; then echo "$owners: $f"; else echo "dpkg-query: no path found matching pattern $f" >&2; rc=1; fi
    done ;;
  -L) awk -v p="$2" '$1 == p { print $2 }' "$db/files" ;;
  *) echo "fake dpkg-query: $*" >&2; rc=2 ;;
esac
exit "$rc"
EOF

# update-rc.d NAME defaults | disable LEVELS...: the links of an init script.
cat > "$fakes/update-rc.d" <<'EOF'
#!/usr/bin/env bash
echo "update-rc.d $*" >> "$FAKE_LOG"
name=$1
case $2 in
  defaults)
    for l in 2 3 4 5; do mkdir -p "$FAKE_ROOT/etc/rc$l.d"; ln -sfn "../init.d/$name" "$FAKE_ROOT/etc/rc$l.d/S01$name"; done ;;
  disable)
    shift 2
    for l in "$@"; do
      for link in "$FAKE_ROOT/etc/rc$l.d"/S[0-9][0-9]"$name"; do
        [ -L "$link" ] || continue
        k=${link##*/}
        mv "$link" "${link%/*}/K${k#S}"
      done
    done ;;
esac
EOF

cat > "$fakes/systemctl" <<'EOF'
#!/usr/bin/env bash
echo "systemctl $*" >> "$FAKE_LOG"
exit 1
EOF

cat > "$fakes/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF

# apt-get update | install OPTIONS PACKAGES: unpacks each package and what it
# brings in, then (with FAKE_APT_HOLD set, once the test lets it go or stops
# it) configures them as their maintainer scripts would: a service is enabled
# at boot (update-rc.d defaults), then started through the policy, which
# refuses with 101. A stop (INT or TERM) is heard, and apt ends, 130, once
# what it unpacked is configured.
cat > "$fakes/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >> "$FAKE_LOG"
[ "$1" = install ] || exit 0
stop=""
trap 'stop=INT' INT
trap 'stop=TERM' TERM
db="$FAKE_ROOT/fake-dpkg"
mkdir -p "$db" "$FAKE_ROOT/etc/init.d"
touch "$db/status" "$db/files"
todo=()
add() {
  local name priority service brings
  read -r name priority service brings < <(awk -v p="$1" '$1 == p' "$FAKE_CATALOG")
  for b in $brings; do add "$b"; done
  grep -q "^$name " "$db/status" && return
  echo "$name $priority" >> "$db/status"
  if [ "$service" != - ]; then
    printf '%s %s\n' "$name" "/etc/init.d/$service" "$name" "/usr/sbin/$service" >> "$db/files"
  fi
  todo+=("$name $service")
}
for p in "$@"; do case $p in -*|install) ;; *) add "$p" ;; esac; done
if [ -n "${FAKE_APT_HOLD:-}" ]; then
  echo $$ > "$FAKE_ROOT/apt.holding"
  for _ in $(seq 1 600); do
    [ -z "$stop" ] && [ ! -e "$FAKE_ROOT/apt.go" ] || break
    sleep 0.05
  done
fi
[ -z "$stop" ] || echo "apt-get: stop asked ($stop)" >> "$FAKE_LOG"
for entry in "${todo[@]}"; do
  read -r name service <<< "$entry"
  [ "$service" != - ] || continue
  printf '#!/bin/sh\n' > "$FAKE_ROOT/etc/init.d/$service"
  update-rc.d "$service" defaults
  policy="$FAKE_ROOT/usr/sbin/policy-rc.d"
  answer=0
  if [ -x "$policy" ]; then "$policy" "$service" start; answer=$?; fi
  if [ "$answer" -eq 101 ]; then echo "refused: start $service" >> "$FAKE_LOG"; else echo "started: $service" >> "$FAKE_LOG"; fi
done
[ -z "$stop" ] || exit 130
EOF
chmod +x "$fakes"/*

# ---- a copy of the scripts acting on a root of its own -----------------------
# new_case NAME: the copy in $work/NAME/repo, its root in $work/NAME/root;
# sets copy, root and FAKE_* for it.
new_case() {
  local dir="$work/$1"
  copy="$dir/repo"
  root="$dir/root"
  mkdir -p "$copy/scripts" "$root/usr/sbin" "$root/fake-dpkg" "$root/etc/init.d" "$root/run"
  cp "$repo/scripts/install-deps.sh" "$repo/scripts/services.sh" "$repo/scripts/check_services.sh" "$copy/scripts/"
  sed -i -e "s|^cg_root=\"\"\$|cg_root=\"$root\"|" "$copy/scripts/services.sh"
  if ! grep -qxF "cg_root=\"$root\"" "$copy/scripts/services.sh"; then
    echo "FAILED: services.sh has no line cg_root=\"\" to point at the test's root"
    exit 1
  fi
  # Run as root, a path of the machine's that does not go through cg_root
  # would be the machine's own.
  if grep -nE '(^|[^A-Za-z_}])/(usr|var|etc|lib|run)/' "$copy/scripts/install-deps.sh" "$copy/scripts/check_services.sh" |
    grep -vE '^[^:]*:[0-9]+:[[:space:]]*#'; then
    echo "FAILED: the scripts name a path of the machine's outside cg_root (above); the test would act on the machine"
    exit 1
  fi
  echo "cg-build tinyproxy" > "$copy/scripts/packages-run.txt"
  : > "$copy/scripts/packages-test.txt"
  export FAKE_ROOT="$root" FAKE_LOG="$dir/log" FAKE_CATALOG="$work/catalog" PATH="$fakes:$PATH"
  unset FAKE_APT_HOLD
  : > "$FAKE_LOG"
}

machine_policy() { printf '#!/bin/sh\nexit 0\n' > "$root/usr/sbin/policy-rc.d"; chmod 755 "$root/usr/sbin/policy-rc.d"; }
# What the policy's folder holds: names, inodes, modes and contents.
policy_folder() {
  local f
  for f in "$root/usr/sbin"/*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    echo "${f##*/} $(stat -c '%i %a' "$f") $(cat "$f")"
  done
}
start_links() { (cd "$root/etc" && ls -d rc?.d/S* 2>/dev/null | tr '\n' ' '); }
recorded() { tr '\n' ' ' < "$root/var/lib/cloudgametq8/installed-packages" 2>/dev/null; }
install() { bash "$copy/scripts/install-deps.sh" > "$work/out" 2>&1; }

# Starts the install held in apt's configuring; sets script_pid and apt_pid.
start_held_install() {
  FAKE_APT_HOLD=1 bash "$copy/scripts/install-deps.sh" > "$work/out" 2>&1 &
  script_pid=$!
  apt_pid=""
  if wait_until test -s "$root/apt.holding"; then apt_pid=$(cat "$root/apt.holding"); fi
}
# Lets a held apt go on (when nobody stopped it) and waits until it ended.
finish_apt() {
  touch "$root/apt.go"
  [ -z "$apt_pid" ] || wait_until ended "$apt_pid" || echo "FAILED: the fake apt did not end"
}

# ---- SIGKILL while apt configures: the next run finishes the killed one ------
for policy in machine none; do
  new_case "killed-$policy"
  [ "$policy" = none ] || machine_policy
  before=$(policy_folder)
  start_held_install
  expect "killed ($policy): apt was reached" yes "$([ -n "$apt_pid" ] && echo yes)"
  kill -KILL "$script_pid"
  wait "$script_pid" 2>/dev/null
  : > "$FAKE_LOG"
  # The next run comes while the killed run's apt still configures: it
  # waits for it, the policy kept.
  bash "$copy/scripts/install-deps.sh" > "$work/out-next" 2>&1 &
  next_pid=$!
  wait_until grep -q "still at work" "$work/out-next"
  expect "killed ($policy): the next run waits for the apt left going on" yes "$(alive "$next_pid" && echo yes)"
  finish_apt
  wait_until ended "$next_pid" || echo "FAILED: the next run did not end"
  wait "$next_pid"
  expect "killed ($policy): the next run ends well" 0 "$?"
  expect "killed ($policy): apt, going on, met the install's policy" "refused: start dbus
refused: start tinyproxy" "$(grep -E '^(refused|started):' "$FAKE_LOG")"
  expect "killed ($policy): the machine's policy is back, whole" "$before" "$(policy_folder)"
  expect "killed ($policy): what the killed run installed starts nothing at boot" "" "$(start_links)"
  expect "killed ($policy): what it installed is recorded" "cg-build dbus tinyproxy " "$(recorded)"
  expect "killed ($policy): its note is gone" no "$([ -e "$root/var/lib/cloudgametq8/installed-before-install" ] && echo yes || echo no)"
  expect "killed ($policy): nothing more was installed" "" "$(grep '^apt-get' "$FAKE_LOG")"
done

# ---- SIGKILL, and apt ended but never reaped: the next run does not wait -------
# Under a first process that reaps no orphans (a container's may not) the
# apt a killed run left stays a zombie, its id and start time still there.
# Here the parent of the "apt" never reaps it; the name holds ") S (" as a
# command name may.
new_case zombie
start_held_install
kill -KILL "$script_pid"
wait "$script_pid" 2>/dev/null
finish_apt
: > "$FAKE_LOG"
cp "$(type -P true)" "$work/zombie/apt) S (x"
python3 - "$work/zombie/apt) S (x" > "$work/zombie/left" <<'PY' &
import os, sys, time
child = os.fork()
if child == 0:
    try:
        os.execv(sys.argv[1], [sys.argv[1]])
    finally:
        os._exit(127)
while True:
    with open(f"/proc/{child}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    if fields[0] == "Z":
        break
    time.sleep(0.01)
# Its id and start time, as the killed run wrote them.
print(child, fields[19], flush=True)
time.sleep(600)
PY
daemons+=($!)
wait_until test -s "$work/zombie/left" || echo "FAILED: no zombie was made"
expect "zombie: the fake apt has that name" "apt) S (x" "$(cat "/proc/$(cut -d' ' -f1 "$work/zombie/left")/comm")"
cp "$work/zombie/left" "$root/var/lib/cloudgametq8/apt-pid"
bash "$copy/scripts/install-deps.sh" > "$work/out-next" 2>&1 &
next_pid=$!
ended_or_waiting() { ended "$next_pid" || grep -q "still at work" "$work/out-next"; }
wait_until ended_or_waiting
expect "zombie: the next run does not wait for an apt that has ended" "" "$(grep "still at work" "$work/out-next")"
if ! ended "$next_pid"; then kill -KILL "$next_pid"; fi
wait "$next_pid"
expect "zombie: the next run ends well" 0 "$?"
expect "zombie: the killed run's policy is lifted" "" "$(policy_folder)"
expect "zombie: what the killed run installed is recorded" "cg-build dbus tinyproxy " "$(recorded)"
expect "zombie: and starts nothing at boot" "" "$(start_links)"

# ---- SIGTERM while apt configures: apt is stopped and waited for --------------
new_case stopped
machine_policy
before=$(policy_folder)
start_held_install
kill -TERM "$script_pid"
wait_until ended "$script_pid" || echo "FAILED: the stopped install did not end"
wait "$script_pid"
expect "stopped: the run ends as stopped" 143 "$?"
finish_apt
expect "stopped: apt was told to stop" "apt-get: stop asked (INT)" "$(grep '^apt-get: stop' "$FAKE_LOG")"
expect "stopped: apt, going on, met the install's policy" "refused: start dbus
refused: start tinyproxy" "$(grep -E '^(refused|started):' "$FAKE_LOG")"
expect "stopped: nothing starts at boot" "" "$(start_links)"
expect "stopped: the machine's policy is back, whole" "$before" "$(policy_folder)"
expect "stopped: what apt installed is recorded" "cg-build dbus tinyproxy " "$(recorded)"
# The check looks at what the runs brought in too, not only at the lists.
bash "$copy/scripts/check_services.sh" > "$work/out" 2>&1
expect "stopped: the check finds nothing on" 0 "$?"
ln -s ../init.d/dbus "$root/etc/rc2.d/S01dbus"
bash "$copy/scripts/check_services.sh" > "$work/out" 2>&1
expect "check: a service apt brought in, on" 1 "$?"
expect "check: names it" "  dbus: init script dbus starts at boot ($root/etc/rc2.d/S01dbus)" "$(grep '^  ' "$work/out")"
# The install turns it off again, without installing anything.
: > "$FAKE_LOG"
install
expect "install after: ends well" 0 "$?"
expect "install after: the brought-in service is off" "" "$(start_links)"
expect "install after: nothing installed" "" "$(grep '^apt-get' "$FAKE_LOG")"

# ---- a run waiting for the lock, stopped: the other's policy stays ------------
new_case waiting
machine_policy
before=$(policy_folder)
start_held_install
holding=$(policy_folder)
# Its own group, as a terminal's: its hang-up reaches the run and its flock
# (a Ctrl-C is ignored by a background command).
setsid bash "$copy/scripts/install-deps.sh" > "$work/out-waiting" 2>&1 &
waiting_pid=$!
wait_until grep -q "another install run is going on" "$work/out-waiting" || echo "FAILED: the second run did not wait"
kill -HUP -- "-$waiting_pid"
wait_until ended "$waiting_pid" || echo "FAILED: the waiting run did not end"
wait "$waiting_pid"
expect "waiting: the stopped run ends as stopped" 129 "$?"
expect "waiting: the running install's policy is still in place" "$holding" "$(policy_folder)"
finish_apt
wait_until ended "$script_pid" || echo "FAILED: the install did not end"
wait "$script_pid"
expect "waiting: the install goes on and ends well" 0 "$?"
expect "waiting: apt met the install's policy" "refused: start dbus
refused: start tinyproxy" "$(grep -E '^(refused|started):' "$FAKE_LOG")"
expect "waiting: the machine's policy is back, whole" "$before" "$(policy_folder)"

# ---- a run waiting for the lock, sent a stop signal alone: it ends at once ------
# The lock is held by the test, which sends each stop signal to the waiting
# run only (its SIGINT given back its default: a background command starts
# with it ignored). The run ends as stopped, touching nothing and leaving
# nothing waiting for the lock.
new_case lock-stop
machine_policy
state="$root/var/lib/cloudgametq8"
mkdir -p "$state"
echo dbus > "$state/installed-packages"
(flock 8 && touch "$root/locked" && exec sleep 600) 8> "$state/lock" &
holder=$!
daemons+=("$holder")
wait_until test -e "$root/locked" || echo "FAILED: the test did not get the lock"
# Names, modes and contents of the state folder and the policy's folder.
untouched() {
  local f
  for f in "$state"/* "$root/usr/sbin"/*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    echo "$f $(stat -c '%a' "$f") $(cat "$f")"
  done
}
# The processes that have the lock file open.
lock_users() { find /proc/[0-9]*/fd -maxdepth 1 -lname "$state/lock" 2>/dev/null | cut -d/ -f3 | sort -u | tr '\n' ' '; }
only_holder() { [ "$(lock_users)" = "$holder " ]; }
before=$(untouched)
for stop in "TERM 143" "INT 130" "HUP 129"; do
  read -r signal status <<< "$stop"
  env --default-signal=INT bash "$copy/scripts/install-deps.sh" > "$work/out-waiting" 2>&1 &
  waiting_pid=$!
  wait_until grep -q "another install run is going on" "$work/out-waiting" || echo "FAILED: the second run did not wait"
  kill -s "$signal" "$waiting_pid"
  if ! wait_until ended "$waiting_pid"; then
    echo "FAILED: lock-stop ($signal): the waiting run did not end"
    kill -KILL "$waiting_pid"
  fi
  wait "$waiting_pid"
  expect "lock-stop ($signal): the waiting run ends as stopped" "$status" "$?"
  expect "lock-stop ($signal): the state folder and the policy are untouched" "$before" "$(untouched)"
  expect "lock-stop ($signal): no apt was run" "" "$(grep '^apt-get' "$FAKE_LOG")"
  expect "lock-stop ($signal): nothing is left waiting for the lock" "$holder " \
    "$(wait_until only_holder; lock_users)"
done

# ---- a listed package its user had, with its service on ------------------------
new_case user
echo "tinyproxy optional" > "$root/fake-dpkg/status"
printf 'tinyproxy /etc/init.d/tinyproxy\ntinyproxy /usr/sbin/tinyproxy\n' > "$root/fake-dpkg/files"
printf '#!/bin/sh\n' > "$root/etc/init.d/tinyproxy"
FAKE_ROOT="$root" "$fakes/update-rc.d" tinyproxy defaults
user_links=$(start_links)
# The user's proxy runs: a program of the package's name, named by its pidfile.
mkdir -p "$work/user/sbin"
cp "$(command -v sleep)" "$work/user/sbin/tinyproxy"
"$work/user/sbin/tinyproxy" 600 &
daemons+=($!)
echo "${daemons[-1]}" > "$root/run/tinyproxy.pid"
install
expect "user: the install ends well" 0 "$?"
expect "user: the user's service still starts at boot" "$user_links" "$(start_links)"
expect "user: and still runs" yes "$(alive "${daemons[-1]}" && echo yes)"
expect "user: no line touches it" "" "$(grep tinyproxy "$work/out")"
expect "user: only what the install installed is recorded" "cg-build dbus " "$(recorded)"
bash "$copy/scripts/check_services.sh" > "$work/out" 2>&1
expect "user: the check leaves the user's service alone" 0 "$?"
: > "$FAKE_LOG"
install
expect "user: the next run ends at once" "0" "$?$(cat "$FAKE_LOG")"

# ---- a service the install brought in runs: the next run stops it ---------------
# dbus, brought in by an earlier run, running as a program of its package
# named by its pidfile; once it ends at the stop, once it ignores it.
new_case running
install
expect "running: the first install ends well" 0 "$?"
mkdir -p "$work/running/sbin"
cp "$(command -v sleep)" "$work/running/sbin/dbus"
"$work/running/sbin/dbus" 600 &
daemons+=($!)
echo "${daemons[-1]}" > "$root/run/dbus.pid"
install
expect "running: the next run ends well" 0 "$?"
expect "running: says it stopped it" "install: stopped dbus's service dbus" "$(grep 'dbus' "$work/out")"
expect "running: it ended" yes "$(wait_until ended "${daemons[-1]}" && echo yes)"
(trap '' TERM && exec "$work/running/sbin/dbus" 600) &
daemons+=($!)
echo "${daemons[-1]}" > "$root/run/dbus.pid"
# (SIGTERM ignored is kept across the exec: wait for the exec)
wait_until grep -q "^$work/running/sbin/dbus" "/proc/${daemons[-1]}/cmdline"
install
expect "running: a service that does not stop fails the run" 1 "$?"
expect "running: and is named, not said stopped" \
  "install: dbus's service dbus still runs (process ${daemons[-1]}) 10s after it was asked to stop" "$(grep 'dbus' "$work/out")"
bash "$copy/scripts/check_services.sh" > "$work/out" 2>&1
expect "running: the check names it too" "1  dbus: service dbus is running" "$?$(grep '^  ' "$work/out")"

finish
