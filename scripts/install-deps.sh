#!/usr/bin/env bash
# install-deps.sh [--tests]: installs the Debian 12 packages that building
# the programs and running the main job need (scripts/packages-run.txt);
# with --tests also those the tests add (scripts/packages-test.txt). Safe
# to run again: only what is missing is installed.
# It starts and enables no system service. While apt installs, a policy
# refuses every service start (the machine's own policy is put back after);
# then each service of the listed packages, and of the packages this run
# brought in, is disabled and stopped if it runs. The base system's own
# services (packages of priority required or important) are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
self="$PWD/scripts/install-deps.sh"
# shellcheck source=scripts/services.sh
source scripts/services.sh
policy=/usr/sbin/policy-rc.d

listed_packages "${1:-}" >/dev/null
mapfile -t packages < <(listed_packages "${1:-}")

mapfile -t installed < <(installed_of "${packages[@]}")
missing=()
for p in "${packages[@]}"; do
  case " ${installed[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
done
# A listed package installed earlier (by hand, or by an older form of this
# script) may have a service on.
table=$(table_of "$(service_table)" "${installed[@]}")
serving=$(for p in $(table_packages "$table"); do
  package_enabled "$table" "$p"
  package_running "$table" "$p"
done)
[ ${#missing[@]} -eq 0 ] && [ -z "$serving" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$self" "$@"; fi

status=0
before=$(installed_packages)
if [ ${#missing[@]} -gt 0 ]; then
  refuse_service_starts "$policy"
  trap 'allow_service_starts "$policy"' EXIT
  apt-get update || status=$?
  if [ "$status" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" || status=$?
  fi
fi

# Also after a failed install: what it configured before failing is enabled.
brought_in=$(comm -13 <(echo "$before") <(installed_packages))
for p in $brought_in; do
  case " ${packages[*]} " in *" $p "*) continue ;; esac
  case $(dpkg-query -W -f='${Priority}' "$p") in required | important) continue ;; esac
  packages+=("$p")
done
table=$(table_of "$(service_table)" "${packages[@]}")
for p in $(table_packages "$table"); do
  disable_package_services "$table" "$p" || status=1
done
if [ ${#missing[@]} -gt 0 ]; then
  allow_service_starts "$policy"
  trap - EXIT
fi
exit "$status"
