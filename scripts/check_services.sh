#!/usr/bin/env bash
# check_services.sh [--tests]: fails, naming each, when a service of a
# package scripts/install-deps.sh installs (with --tests, also of those the
# tests add) starts at boot (a start link in /etc/rc?.d, an enabled systemd
# unit) or runs. CI runs it after the install, so an added package that
# registers a service cannot slip through.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/services.sh
source scripts/services.sh

listed_packages "${1:-}" >/dev/null
mapfile -t packages < <(listed_packages "${1:-}")
table=$(table_of "$(service_table)" "${packages[@]}")
found=$(for p in $(table_packages "$table"); do
  package_enabled "$table" "$p"
  package_running "$table" "$p"
done)
if [ -n "$found" ]; then
  echo "check_services: services of the installed packages are on:" >&2
  echo "$found" | sed -e 's/^/  /' >&2
  exit 1
fi
echo "check_services: no service of the installed packages starts at boot or runs"
