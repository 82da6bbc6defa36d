#!/usr/bin/env bash
# Builds the server, the simulator and the stream benchmark (release, build-bench/) and runs the
# benchmark against the private PostgreSQL. Options are passed on: see --help.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/pg start
bash scripts/build bench ws_stream
NORVANE_BENCH_DSN="$(bash scripts/pg dsn)" exec build-bench/ws_stream "$@"
