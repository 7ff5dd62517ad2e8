# shellcheck shell=bash
# services.sh, sourced by install-deps.sh and check_services.sh: the system
# services (init scripts and systemd units) a Debian package ships, whether
# they start at boot or run now, the policy that refuses service starts
# while packages are installed, and the install runs' record of the packages
# they installed.

# Every path below is under this root ("" is the machine itself; the tests
# point it at a folder of their own). Set here, so the environment of a run
# as root never redirects it.
cg_root=""

# Package names in list files: blanks separate them, '#' starts a comment.
package_names() {
  sed -e 's/#.*//' "$@" | tr -s ' \t' '\n' | sed -e '/^$/d'
}

# The packages a script's argument names: the build's and the main job's,
# and with --tests the tests' too. Exits 2 on another argument.
listed_packages() {
  local lists=(scripts/packages-run.txt)
  case "${1:-}" in
    --tests) lists+=(scripts/packages-test.txt) ;;
    "") ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
  package_names "${lists[@]}"
}

# The names among $@ of the packages installed (dpkg-query fails on a name
# it does not know, which is no failure here).
installed_of() {
  [ $# -gt 0 ] || return 0
  { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>/dev/null || true; } | awk '$1 == "ii" { print $2 }'
}

installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }' | LC_ALL=C sort
}

# Lines "PACKAGE init NAME" and "PACKAGE unit NAME": the init scripts and
# systemd units the installed packages ship (one that points to /dev/null
# masks a unit of that name, it is no service). One query for them all:
# dpkg-query is slow to start.
service_table() {
  local files=()
  mapfile -t files < <(find "$cg_root"/etc/init.d "$cg_root"/lib/systemd/system "$cg_root"/usr/lib/systemd/system \
    -maxdepth 1 \( -path '*/init.d/*' -o -name '*.service' -o -name '*.socket' -o -name '*.timer' -o -name '*.path' \) \
    \( -type f -o -type l \) ! -lname /dev/null 2>/dev/null | sed -e "s|^$cg_root||")
  [ ${#files[@]} -gt 0 ] || return 0
  # "a, b: /path" when two packages ship it; "name:arch" for some. A file
  # no package ships (one made by hand) fails the query, not the table.
  { dpkg-query -S "${files[@]}" 2>/dev/null || true; } | awk -F': ' '{
    n = split($1, owners, ", "); path = $2; name = path; sub(/.*\//, "", name)
    kind = path ~ /^\/etc\/init\.d\// ? "init" : "unit"
    for (i = 1; i <= n; i++) { owner = owners[i]; sub(/:.*/, "", owner); print owner, kind, name }
  }' | sort -u
}

# The lines of table $1 of the packages $2...
table_of() {
  local table=$1
  shift
  awk 'NR == FNR { wanted[$1]; next } $1 in wanted' <(printf '%s\n' "$@") <(printf '%s\n' "$table")
}

# The packages in table $1.
table_packages() {
  awk '{ print $1 }' <<< "$1" | sort -u
}

# The services of package $2 in table $1, of kind $3 (init or unit).
services_of() {
  awk -v p="$2" -v k="$3" '$1 == p && $2 == k { print $3 }' <<< "$1"
}

# The links that start unit $1 at boot (a template's are its instances').
unit_enable_links() {
  local pattern=$1 link
  case $1 in *@.*) pattern="${1%%@*}@*.${1##*.}" ;; esac
  # shellcheck disable=SC2231 # the pattern is a glob
  for link in "$cg_root"/etc/systemd/system/*.wants/$pattern "$cg_root"/etc/systemd/system/*.requires/$pattern; do
    if [ -L "$link" ]; then echo "$link"; fi
  done
}

# The start links of init script $1 in the boot and multi-user runlevels
# (a K link is a disabled one; rc0, rc1 and rc6 only stop services).
init_start_links() {
  local link
  for link in "$cg_root"/etc/rc[S2345].d/S[0-9][0-9]"$1"; do
    if [ -L "$link" ] || [ -e "$link" ]; then echo "$link"; fi
  done
}

# One line for each service of package $2 (table $1) that starts at boot.
package_enabled() {
  local name unit link
  for name in $(services_of "$1" "$2" init); do
    for link in $(init_start_links "$name"); do
      echo "$2: init script $name starts at boot ($link)"
    done
  done
  for unit in $(services_of "$1" "$2" unit); do
    for link in $(unit_enable_links "$unit"); do
      echo "$2: unit ${link##*/} starts at boot ($link)"
    done
  done
}

systemd_running() { [ -d "$cg_root/run/systemd/system" ]; }

# The services of package $2 (table $1) that run now: with systemd, its
# active units (an init script is one too, by its name); without, each init
# script whose pidfile at the usual place (/run/NAME.pid, /run/NAME/NAME.pid)
# names a live process of one of the package's programs, as "NAME PID".
# Init scripts' status actions do not serve: some answer 0 when stopped.
# Nothing is guessed from process names, which would hit the proxies the
# tests start themselves.
package_running_services() {
  local name unit file pid program
  if systemd_running; then
    for unit in $( (services_of "$1" "$2" unit; services_of "$1" "$2" init | sed -e 's/$/.service/') | sort -u); do
      case $unit in *@.*) continue ;; esac
      if systemctl is-active --quiet "$unit" 2>/dev/null; then echo "$unit"; fi
    done
    return 0
  fi
  for name in $(services_of "$1" "$2" init); do
    for file in "$cg_root/run/$name.pid" "$cg_root/run/$name/$name.pid"; do
      [ -f "$file" ] || continue
      pid=$(head -n 1 "$file" | tr -dc '0-9')
      if [ -z "$pid" ] || [ ! -r "/proc/$pid/cmdline" ]; then continue; fi
      program=$(tr '\0' '\n' < "/proc/$pid/cmdline" | head -n 1)
      if dpkg-query -L "$2" 2>/dev/null | sed -n -e 's|^.*/s\{0,1\}bin/\([^/]*\)$|\1|p' | grep -qxF "${program##*/}"; then
        echo "$name $pid"
        break
      fi
    done
  done
}

package_running() {
  local service _
  package_running_services "$1" "$2" | while read -r service _; do
    echo "$2: service $service is running"
  done
}

# One line for each service of the packages $@ that starts at boot or runs.
services_on() {
  local table p
  [ $# -gt 0 ] || return 0
  table=$(table_of "$(service_table)" "$@")
  for p in $(table_packages "$table"); do
    package_enabled "$table" "$p"
    package_running "$table" "$p"
  done
}

# Disables every service of package $2 (table $1) that starts at boot and
# stops every one that runs (as root), with a line for each; fails, naming
# it, on one that still starts or still runs.
disable_package_services() {
  local name unit link levels service pid out
  for name in $(services_of "$1" "$2" init); do
    levels=$(init_start_links "$name" | sed -e 's|.*/rc\(.\)\.d/.*|\1|' | sort -u | tr '\n' ' ')
    [ -n "$levels" ] || continue
    # S links become K links, and systemd's unit of that name is disabled
    # too (it complains when there is none); a later upgrade of the package
    # keeps them so.
    # shellcheck disable=SC2086 # one runlevel a word
    out=$(update-rc.d "$name" disable $levels 2>&1) || true
    if [ -n "$(init_start_links "$name")" ]; then
      echo "$out" >&2
      echo "install: $2's service $name still starts at boot" >&2
      return 1
    fi
    echo "install: $2's service $name no longer starts at boot (update-rc.d $name enable turns it back on)"
  done
  for unit in $(services_of "$1" "$2" unit); do
    [ -n "$(unit_enable_links "$unit")" ] || continue
    if command -v systemctl >/dev/null; then
      if systemd_running; then
        systemctl --quiet disable "$unit" 2>/dev/null || true
      else
        systemctl --root="${cg_root:-/}" --quiet disable "$unit" 2>/dev/null || true
      fi
    fi
    # Without systemctl (or for the instance links of a template) the links
    # go one by one.
    for link in $(unit_enable_links "$unit"); do rm -f "$link"; done
    echo "install: $2's unit $unit no longer starts at boot (systemctl enable $unit turns it back on)"
  done
  local status=0
  while read -r service pid; do
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      if ! process_ends "$pid"; then
        echo "install: $2's service $service still runs (process $pid) ${service_stop_wait}s after it was asked to stop" >&2
        status=1
        continue
      fi
    elif ! systemctl stop "$service" < /dev/null; then
      echo "install: $2's service $service could not be stopped (systemctl stop $service failed)" >&2
      status=1
      continue
    fi
    echo "install: stopped $2's service $service"
  done < <(package_running_services "$1" "$2")
  return "$status"
}

# How long a service stopped by its process is given to end, in seconds.
service_stop_wait=10

# Whether process $1 ends within service_stop_wait.
process_ends() {
  local _
  for _ in $(seq 1 $((service_stop_wait * 10))); do
    if ! process_runs "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The state (R, S, Z, ...) and the start time of process $1, from its
# /proc stat line; nothing when there is no such process. The command name
# before them may hold blanks and parentheses: they follow its last ')'.
process_state_start() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -r -a fields <<< "${stat##*) }"
  echo "${fields[0]:-} ${fields[19]:-}"
}

# A process's start time: with its id, it names that very process.
process_start() {
  local _ start
  read -r _ start <<< "$(process_state_start "$1")"
  echo "$start"
}

# Whether process $1 runs (with $2, the one that started at that time). A
# zombie has ended: it keeps its id and start time only until its parent
# reaps it, which a parent that reaps no orphans never does.
process_runs() {
  local state start
  read -r state start <<< "$(process_state_start "$1")"
  case ${state:-} in "" | Z | X | x) return 1 ;; esac
  [ -z "${2:-}" ] || [ "$start" = "$2" ]
}

# ---- the policy that refuses service starts --------------------------------
# Debian's maintainer scripts start a service through invoke-rc.d or
# deb-systemd-invoke, which first ask POLICY (/usr/sbin/policy-rc.d); its
# exit status 101 refuses. A policy the machine already had is kept beside
# it (a hard link: the very file) and put back afterwards, also by the next
# run when this one was killed in between.
policy_marker="# CloudGameTQ8 install: refuses every service action while packages are installed"

policy_path() { echo "$cg_root/usr/sbin/policy-rc.d"; }

policy_is_ours() { [ -f "$1" ] && [ ! -L "$1" ] && grep -qxF "$policy_marker" "$1"; }

# refuse_service_starts POLICY
refuse_service_starts() {
  local policy=$1 saved="$1.cloudgametq8-saved" tmp
  restore_saved_policy "$policy" || return 1
  if [ -e "$policy" ] || [ -L "$policy" ]; then
    if [ -d "$policy" ] && [ ! -L "$policy" ]; then
      echo "install: $policy is a folder, not a policy: service starts cannot be refused" >&2
      return 1
    fi
    # Kept before ours replaces it, or not replaced at all.
    if ! policy_is_ours "$policy"; then ln -P "$policy" "$saved" || return 1; fi
  fi
  tmp=$(mktemp "$policy.cloudgametq8-new.XXXXXX") || return 1
  if ! { printf '#!/bin/sh\n%s\nexit 101\n' "$policy_marker" > "$tmp" && chmod 755 "$tmp" && mv -f "$tmp" "$policy"; }; then
    rm -f "$tmp"
    return 1
  fi
}

# allow_service_starts POLICY: the machine's own policy back, or none, and
# no new policy a run killed before renaming it left (its name says it is
# ours).
allow_service_starts() {
  local policy=$1 tmp
  restore_saved_policy "$policy" || return 1
  if policy_is_ours "$policy"; then rm -f "$policy"; fi
  for tmp in "$policy".cloudgametq8-new.??????; do
    if [ -f "$tmp" ] && [ ! -L "$tmp" ]; then rm -f "$tmp"; fi
  done
}

# Puts back a policy kept by a run (this one, or one killed before it did).
restore_saved_policy() {
  local policy=$1 saved="$1.cloudgametq8-saved"
  [ -e "$saved" ] || [ -L "$saved" ] || return 0
  if policy_is_ours "$policy" || { [ ! -e "$policy" ] && [ ! -L "$policy" ]; }; then
    mv -f "$saved" "$policy"
  elif [ "$policy" -ef "$saved" ] || { [ -L "$policy" ] && [ -L "$saved" ] &&
    [ "$(readlink "$policy")" = "$(readlink "$saved")" ]; }; then
    # Killed between keeping the policy and replacing it: both are the same.
    rm -f "$saved"
  else
    echo "install: both $policy and $saved are there and differ; keep the one that is the machine's" >&2
    return 1
  fi
}

# Whether a run left policy POLICY behind: its own in place, or the
# machine's kept beside it.
policy_left_over() {
  policy_is_ours "$1" || [ -e "$1.cloudgametq8-saved" ] || [ -L "$1.cloudgametq8-saved" ]
}

# ---- what the install runs installed ------------------------------------------
# Only the services of packages an install run installed (those apt brought
# in with the listed ones included) are turned off and checked: a package
# the machine had before keeps its services as its user set them. The runs
# keep the names in a folder of their own. Before its apt starts, a run
# notes every package installed then, and drops the note once what came
# since is recorded and its services are off: a note left behind is a
# killed run's, and the next run records what came since as that run's.
install_state_dir() { echo "$cg_root/var/lib/cloudgametq8"; }
recorded_list() { echo "$(install_state_dir)/installed-packages"; }
before_note() { echo "$(install_state_dir)/installed-before-install"; }

# The packages the install runs installed that are installed still.
our_packages() {
  local recorded=()
  [ -f "$(recorded_list)" ] || return 0
  mapfile -t recorded < "$(recorded_list)"
  installed_of "${recorded[@]}"
}

# Notes the packages installed now (as root, before apt starts).
note_packages_before() {
  local dir note
  dir=$(install_state_dir)
  note=$(before_note)
  mkdir -p "$dir" && installed_packages > "$note.tmp" && mv -f "$note.tmp" "$note"
}

# Records the packages installed since the note, but the base system's own
# (priority required or important), beside those recorded before that are
# installed still. Nothing without a note.
record_since_note() {
  local note list came=() ours=()
  note=$(before_note)
  list=$(recorded_list)
  [ -f "$note" ] || return 0
  mapfile -t came < <(LC_ALL=C comm -13 "$note" <(installed_packages))
  if [ ${#came[@]} -gt 0 ]; then
    mapfile -t ours < <({ dpkg-query -W -f='${Package} ${Priority}\n' "${came[@]}" 2>/dev/null || true; } |
      awk '$2 != "required" && $2 != "important" { print $1 }')
  fi
  { our_packages; printf '%s\n' "${ours[@]}"; } | sed -e '/^$/d' | LC_ALL=C sort -u > "$list.tmp" && mv -f "$list.tmp" "$list"
}

drop_note() { rm -f "$(before_note)"; }

# Whether a run was killed before it was done: its policy left, or its note.
install_left_over() { policy_left_over "$1" || [ -f "$(before_note)" ]; }
