#!/usr/bin/env bash
# Builds the server, the simulator and the HTTP benchmark (release, build-bench/) and runs the
# benchmark against the private PostgreSQL, side by side with nginx under wrk. Installs wrk and
# nginx from the distribution when they are missing (needs root). Options are passed on: see
# --help.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v wrk >/dev/null || missing+=(wrk)
[ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "http_api: ${missing[*]} missing; install as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  apt-get install -y "${missing[@]}" >/dev/null || {
    apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null
  }
fi

bash scripts/pg start
bash scripts/build bench http_api
NORVANE_BENCH_DSN="$(bash scripts/pg dsn)" exec build-bench/http_api "$@"
