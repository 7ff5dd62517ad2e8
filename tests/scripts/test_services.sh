#!/usr/bin/env bash
# The install's service handling (scripts/services.sh) on folders of its
# own: the policy that refuses service starts and the machine's policy put
# back whole, which services count as starting at boot, and the table of
# which package ships which service.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/services.sh
source "$here/../../scripts/services.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/scripts/expect.sh
source "$here/expect.sh"

# The exit status the policy gives an action (none: 0, as invoke-rc.d takes it).
policy_answer() { if [ -e "$1" ]; then "$1" tinyproxy start; echo $?; else echo none; fi; }

# What a folder holds: names, kinds, link targets and contents.
snapshot() {
  local f
  for f in "$1"/*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    if [ -L "$f" ]; then echo "${f##*/} -> $(readlink "$f")"; else echo "${f##*/} $(stat -c '%i %a' "$f") $(cat "$f")"; fi
  done
}

# ---- the policy ------------------------------------------------------------
# Each case: what the folder holds before, then a refuse and an allow. The
# policy must refuse in between, and the folder must hold after what it held
# before (the very file, by inode), but for a left-over of a killed run.
setup_none() { :; }
# (with a file of the user's of a like name, which stays)
setup_own() { printf '#!/bin/sh\nexit 0\n' > "$1/policy-rc.d"; chmod 700 "$1/policy-rc.d"; echo mine > "$1/policy-rc.d.orig"; }
setup_link() { printf '#!/bin/sh\nexit 0\n' > "$1/elsewhere"; chmod 755 "$1/elsewhere"; ln -s elsewhere "$1/policy-rc.d"; }
# killed after putting its policy in place: the machine's kept beside it
setup_killed_during() { setup_own "$1"; refuse_service_starts "$1/policy-rc.d"; }
# killed between keeping the machine's policy and putting its own in place
setup_killed_before() { setup_own "$1"; ln "$1/policy-rc.d" "$1/policy-rc.d.cloudgametq8-saved"; }
# killed with its own policy in place and none of the machine's
setup_killed_none() { refuse_service_starts "$1/policy-rc.d"; }
# killed while writing its own policy, before renaming it into place
new_policy_left() { printf '#!/bin/sh\n' > "$(mktemp "$1/policy-rc.d.cloudgametq8-new.XXXXXX")"; }
setup_killed_writing() { setup_killed_before "$1"; new_policy_left "$1"; }
setup_killed_writing_none() { new_policy_left "$1"; }
for case in "none||" "own|own|" "link|link|" "killed_during|own|" "killed_before|own|" "killed_none|none|" \
  "killed_writing|own|" "killed_writing_none|none|"; do
  IFS='|' read -r name like _ <<< "$case"
  dir="$work/policy-$name"
  mkdir -p "$dir"
  "setup_$name" "$dir"
  # What must be there after: as before, or, for a killed run, as the
  # machine had it (made the same way in a folder of its own).
  if [ "$name" = "${like:-$name}" ]; then
    before=$(snapshot "$dir")
  else
    mkdir -p "$work/like-$name"
    "setup_${like:-none}" "$work/like-$name"
    before=$(snapshot "$work/like-$name" | sed -e 's/^\([^ ]*\) [0-9]* /\1 ? /')
  fi
  refuse_service_starts "$dir/policy-rc.d"
  expect "policy $name: refuses while installing" 101 "$(policy_answer "$dir/policy-rc.d")"
  allow_service_starts "$dir/policy-rc.d"
  after=$(snapshot "$dir")
  [ "$name" = "${like:-$name}" ] || after=$(sed -e 's/^\([^ ]*\) [0-9]* /\1 ? /' <<< "$after")
  expect "policy $name: the machine's policy afterwards" "$before" "$after"
done

# A kept policy that differs from the one in place is nobody's to drop:
# the refuse fails and leaves both.
dir="$work/policy-conflict"
mkdir -p "$dir"
setup_own "$dir"
printf '#!/bin/sh\nexit 1\n' > "$dir/policy-rc.d.cloudgametq8-saved"
before=$(snapshot "$dir")
refuse_service_starts "$dir/policy-rc.d" 2>/dev/null
expect "policy conflict: refused" 1 "$?"
expect "policy conflict: both left" "$before" "$(snapshot "$dir")"

# ---- what starts at boot -----------------------------------------------------
cg_root="$work/root"
mkdir -p "$cg_root"/etc/{init.d,rc0.d,rc2.d,rc3.d,rcS.d} "$cg_root"/etc/systemd/system/{multi-user.target.wants,getty.target.wants}
ln -s ../init.d/proxyd "$cg_root/etc/rc2.d/S01proxyd"           # on
ln -s ../init.d/proxyd "$cg_root/etc/rc3.d/K01proxyd"           # disabled
ln -s ../init.d/proxyd "$cg_root/etc/rc0.d/K01proxyd"           # stops it at halt
ln -s ../init.d/setup "$cg_root/etc/rcS.d/S01setup"              # on, at boot
ln -s ../init.d/halt "$cg_root/etc/rc0.d/S01halt"                # runs at halt only
ln -s ../init.d/other "$cg_root/etc/rc2.d/S01other"              # another package's
ln -s /lib/systemd/system/proxyd.service "$cg_root/etc/systemd/system/multi-user.target.wants/proxyd.service"
ln -s /lib/systemd/system/tty@.service "$cg_root/etc/systemd/system/getty.target.wants/tty@tty1.service"
table="proxy init proxyd
proxy init setup
proxy init halt
proxy unit proxyd.service
proxy unit proxyd.socket
proxy unit tty@.service
other init other"
expect "enabled: start links, enabled units and a template's instance" \
  "proxy: init script proxyd starts at boot ($cg_root/etc/rc2.d/S01proxyd)
proxy: init script setup starts at boot ($cg_root/etc/rcS.d/S01setup)
proxy: unit proxyd.service starts at boot ($cg_root/etc/systemd/system/multi-user.target.wants/proxyd.service)
proxy: unit tty@tty1.service starts at boot ($cg_root/etc/systemd/system/getty.target.wants/tty@tty1.service)" \
  "$(package_enabled "$table" proxy)"
expect "enabled: none" "" "$(package_enabled "$table" quiet)"
expect "table of the named packages" "proxy init proxyd" "$(table_of "$table" proxy nothing | head -n 1)"
expect "packages of a table" "other proxy" "$(table_packages "$table" | tr '\n' ' ' | sed -e 's/ $//')"

# ---- which package ships which service ---------------------------------------
# dpkg-query -S, as it answers for a file two packages ship and for a
# package with an architecture; a mask (a unit linked to /dev/null) is
# never asked about.
mkdir -p "$cg_root/lib/systemd/system"
touch "$cg_root/etc/init.d/proxyd" "$cg_root/lib/systemd/system/proxyd.service" "$cg_root/lib/systemd/system/README"
ln -s /dev/null "$cg_root/lib/systemd/system/masked.service"
dpkg-query() {
  local f
  shift
  for f in "$@"; do
    case $f in
      /etc/init.d/proxyd) echo "proxy, proxy-extra: $f" ;;
      /lib/systemd/system/proxyd.service) echo "proxy:amd64: $f" ;;
      *) echo "dpkg-query: asked about $f" ;;
    esac
  done
}
expect "service table" "proxy init proxyd
proxy unit proxyd.service
proxy-extra init proxyd" "$(service_table)"

finish
