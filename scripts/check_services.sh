#!/usr/bin/env bash
# check_services.sh [--tests]: fails, naming each, when a service of a
# package that scripts/install-deps.sh installed (a listed package it
# installed, or one apt brought in with it; the runs' record, whichever list
# they installed) starts at boot (a start link in /etc/rc?.d, an enabled
# systemd unit) or runs. CI runs it after the install, so an added package
# that registers a service cannot slip through. A package the machine had
# before the install is not the install's to check.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/services.sh
source scripts/services.sh

listed_packages "${1:-}" >/dev/null
mapfile -t ours < <(our_packages)
found=$(services_on "${ours[@]}")
if [ -n "$found" ]; then
  echo "check_services: services of the packages the install installed are on:" >&2
  echo "$found" | sed -e 's/^/  /' >&2
  exit 1
fi
echo "check_services: no service of the ${#ours[@]} packages the install installed starts at boot or runs"
