#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# run-smoke.sh FUZZER SEEDDIR WORKDIR RUNS
#
# A short, repeatable fuzz run: a fixed random seed, a fresh corpus
# directory (so earlier runs' finds do not change what runs), the seed
# volumes, and RUNS mutated inputs. Crash inputs land in WORKDIR/artifacts.
set -euo pipefail
if [[ $# -ne 4 ]]; then
  echo "usage: $0 FUZZER SEEDDIR WORKDIR RUNS" >&2
  exit 2
fi
rm -rf "$3"
mkdir -p "$3/corpus" "$3/artifacts"
exec "$1" -runs="$4" -seed=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$3/artifacts/" "$3/corpus" "$2"
