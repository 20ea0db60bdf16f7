#!/bin/sh
# fuzz/smoke.sh BUILD_DIR CORPUS_DIR SECONDS [PARALLEL]
# Replays each harness's seed corpus, then fuzzes every harness for SECONDS,
# PARALLEL of them at a time (default: all at once), each writing new inputs
# to a scratch directory (the seed corpora stay as committed). Fails when
# any harness finds anything; the input that did it is kept in the scratch
# directory, whose path is printed.
set -u
build=$1
corpus=$2
seconds=$3
parallel=${4:-0}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke-XXXXXX")
# Harnesses that make scratch files of their own make them here, so they
# go with the scratch directory.
export TMPDIR="$scratch"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

harnesses=$(ls "$build"/fuzz_* 2>/dev/null)
[ -n "$harnesses" ] || { echo "no harnesses in $build"; exit 1; }

status=0
for h in $harnesses; do
    name=$(basename "$h")
    mkdir -p "$corpus/$name"
    if ! "$h" -runs=0 "$corpus/$name" >"$scratch/$name.replay.log" 2>&1; then
        echo "FAIL replay $name (log: $scratch/$name.replay.log)"
        tail -n 30 "$scratch/$name.replay.log"
        status=1
    fi
done

# Waits for the harnesses started so far and reports each.
collect() {
    for entry in $pids; do
        pid=${entry%%:*}
        name=${entry#*:}
        if wait "$pid"; then
            runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$scratch/$name.log" | grep -o '[0-9]*$')
            echo "ok   $name (${runs:-?} runs)"
        else
            echo "FAIL $name (log: $scratch/$name.log)"
            tail -n 40 "$scratch/$name.log"
            status=1
        fi
    done
    pids=""
    running=0
}

pids=""
running=0
for h in $harnesses; do
    name=$(basename "$h")
    mkdir -p "$scratch/$name"
    "$h" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
         -artifact_prefix="$scratch/$name-" "$scratch/$name" "$corpus/$name" \
         >"$scratch/$name.log" 2>&1 &
    pids="$pids $!:$name"
    running=$((running + 1))
    if [ "$parallel" -gt 0 ] && [ "$running" -ge "$parallel" ]; then collect; fi
done
collect
if [ $status -eq 0 ]; then rm -rf "$scratch"; else echo "inputs and logs kept in $scratch"; fi
exit $status
