#!/usr/bin/env bash
# install-deps.sh [--tests]: installs the Debian 12 packages that building
# the programs and running the main job need (scripts/packages-run.txt);
# with --tests also those the tests add (scripts/packages-test.txt). Safe
# to run again: only what is missing is installed.
# It starts and enables no system service. While apt installs, a policy
# refuses every service start; a stop signal (TERM, INT, HUP) is passed to
# apt as its own interruption, and apt is waited for before the policy goes
# and the machine's own policy comes back; a run still waiting for another
# run's lock ends at once, having touched nothing. What a run installs,
# with what apt brings in with it, is recorded (scripts/services.sh says where); each
# service of the recorded packages that starts at boot is disabled and one
# that runs is stopped (the run fails, naming one that does not end). A package that was installed before keeps its
# services as its user set them; so do the base system's own (packages of
# priority required or important). A run that was killed (SIGKILL, a power
# cut) is finished by the next one, once the apt it started has ended (a
# zombie nobody reaps has ended too): its policy goes, the machine's comes
# back, and what it installed is recorded and turned off.
set -euo pipefail
# The record is read by the check as the user: whatever umask sudo kept.
umask 022
cd "$(dirname "$0")/.."
self="$PWD/scripts/install-deps.sh"
# shellcheck source=scripts/services.sh
source scripts/services.sh
policy=$(policy_path)

listed_packages "${1:-}" >/dev/null
mapfile -t packages < <(listed_packages "${1:-}")

mapfile -t installed < <(installed_of "${packages[@]}")
missing=()
for p in "${packages[@]}"; do
  case " ${installed[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
done
# What earlier runs installed may have a service on (a reboot after a killed
# run starts what that run left enabled).
mapfile -t ours < <(our_packages)
serving=$(services_on "${ours[@]}")
if [ ${#missing[@]} -eq 0 ] && [ -z "$serving" ] && ! install_left_over "$policy"; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$self" "$@"; fi

# A stop signal is kept for the end: apt gets it and is waited for, nothing
# new starts after it, and the services and the policy are seen to first.
stop_signal=""
signals=0
apt_pid=""
lock_waiter=""
# shellcheck disable=SC2317 # called by the traps
on_stop() {
  stop_signal=$1
  signals=$((signals + 1))
  # A run still waiting for the lock has touched nothing: it ends now.
  if [ -n "$lock_waiter" ]; then stop_waiting_for_lock; fi
  # SIGINT is apt's own interruption: it stops after the package it is
  # configuring.
  if [ -n "$apt_pid" ]; then interrupt_apt; fi
}
trap 'on_stop TERM' TERM
trap 'on_stop INT' INT
trap 'on_stop HUP' HUP

# SIGINT to apt: not while it still ignores it (the child of a background
# command does until env has reset it), at most a second.
interrupt_apt() {
  local ignored
  for _ in $(seq 1 100); do
    ignored=$(awk '$1 == "SigIgn:" { print $2 }' "/proc/$apt_pid/status" 2>/dev/null) || break
    if [ -z "$ignored" ] || (((16#$ignored & 2) == 0)); then break; fi
    sleep 0.01
  done
  kill -INT "$apt_pid" 2>/dev/null || true
}

# The run's exit for a stop signal, if one came.
exit_if_stopped() {
  case $stop_signal in
    HUP) exit 129 ;;
    INT) exit 130 ;;
    TERM) exit 143 ;;
  esac
}

# apt-get with the arguments, in the background so that a stop signal is
# heard at once; returns apt's status once apt has ended. Its SIGINT is
# reset to the default: a background command would otherwise ignore it.
run_apt() {
  local seen rc
  DEBIAN_FRONTEND=noninteractive env --default-signal=INT apt-get "$@" 9>&- &
  apt_pid=$!
  # A killed run's apt goes on: the next run waits for it by this.
  echo "$apt_pid $(process_start "$apt_pid")" > "$apt_pid_file"
  # A stop that came before apt_pid was known.
  [ -z "$stop_signal" ] || interrupt_apt
  while :; do
    seen=$signals
    rc=0
    wait "$apt_pid" || rc=$?
    # A signal ends the wait, not apt: wait again.
    [ "$signals" -ne "$seen" ] || break
  done
  apt_pid=""
  rm -f "$apt_pid_file"
  return "$rc"
}

# Ends a run waiting for the lock, as stopped.
stop_waiting_for_lock() {
  kill "$lock_waiter" 2>/dev/null || true
  wait "$lock_waiter" 2>/dev/null || true
  exit_if_stopped
}

# One run at a time: another's policy is not ours to lift. (apt does not
# inherit the lock: a service it started would hold it for good.) flock
# waits in the background: bash runs a trap only once the command in the
# foreground has ended, and a stop must end the wait at once. The lock
# taken by the background flock is the run's: it belongs to the open file.
mkdir -p "$(install_state_dir)"
apt_pid_file="$(install_state_dir)/apt-pid"
exec 9> "$(install_state_dir)/lock"
if ! flock -n 9; then
  echo "install: another install run is going on; waiting for it to end"
  flock 9 &
  lock_waiter=$!
  # A stop that came before lock_waiter was known.
  [ -z "$stop_signal" ] || stop_waiting_for_lock
  if ! wait "$lock_waiter"; then
    echo "install: the install lock could not be taken" >&2
    exit 1
  fi
  lock_waiter=""
fi

# What a killed run left: its record first, then the machine's policy back.
if install_left_over "$policy"; then
  # Its apt may still be configuring, under the policy still: waited for
  # (a stop meanwhile leaves all to the next run).
  read -r left_apt left_start < "$apt_pid_file" 2>/dev/null || true
  if [ -n "${left_start:-}" ] && process_runs "$left_apt" "$left_start"; then
    echo "install: the apt a killed run started is still at work (process $left_apt); waiting for it to end"
    while [ -z "$stop_signal" ] && process_runs "$left_apt" "$left_start"; do sleep 0.2; done
    exit_if_stopped
  fi
  rm -f "$apt_pid_file"
  record_since_note
  if policy_left_over "$policy"; then
    allow_service_starts "$policy"
    echo "install: the service policy a killed run left is lifted (the machine's own, if it had one, is back)"
  fi
fi

# Only a run that holds the lock gets here. A failure of the script itself
# lifts the policy, unless apt still runs;
# the note it leaves has the next run turn off what was installed.
trap '[ -n "$apt_pid" ] || allow_service_starts "$policy"' EXIT

status=0
if [ ${#missing[@]} -gt 0 ] && [ -z "$stop_signal" ]; then
  note_packages_before
  refuse_service_starts "$policy"
  run_apt update || status=$?
  if [ "$status" -eq 0 ] && [ -z "$stop_signal" ]; then
    run_apt install -y --no-install-recommends "${missing[@]}" || status=$?
  fi
fi

# Also after a failed or stopped install: what apt configured before it
# ended is enabled.
record_since_note
mapfile -t ours < <(our_packages)
if [ ${#ours[@]} -gt 0 ]; then
  table=$(table_of "$(service_table)" "${ours[@]}")
  for p in $(table_packages "$table"); do
    disable_package_services "$table" "$p" || status=1
  done
fi
allow_service_starts "$policy" || status=1
drop_note
trap - EXIT
exit_if_stopped
exit "$status"
