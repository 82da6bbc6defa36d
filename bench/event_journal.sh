#!/usr/bin/env bash
# Builds the journal benchmark (release, build-bench/) and runs it against the private
# PostgreSQL: 1,000,000 events, a filtered page before and after the journal indexes.
# Options are passed on: --events N, --runs N, --page-size N.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/pg start
bash scripts/build bench event_journal
NORVANE_BENCH_DSN="$(bash scripts/pg dsn)" exec build-bench/event_journal "$@"
