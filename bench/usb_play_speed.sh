#!/usr/bin/env bash
# The whole simulation at work: how many simulated seconds `kaldrit usb play` gets
# through per real second at 192 kHz/24-bit (the counting pattern and a tone), and
# the peak memory of the same run writing what the DAC played with --out. Each run is
# reported by wall time and by processor time (simulated seconds per processor second).
#
# usage: bench/usb_play_speed.sh KALDRIT [OTHER_KALDRIT] [SECONDS] [REPEATS]
# With a second binary (a build from before a change) both are measured in the same
# invocation, one after the other, so a shared machine's load is about the same for
# both; compare the figures side by side. Each line is the best of REPEATS runs.
set -euo pipefail

kaldrit=$1
other=${2:-}
seconds=${3:-60}
repeats=${4:-3}
out=$(mktemp --suffix=.wav)
trap 'rm -f "$out"' EXIT

# Best wall time (s), best processor time (user + system, s) and peak resident memory
# (KB) of a command, over the repeats. On a machine shared with other work the wall
# time counts the waits for a processor too; the processor time leaves them out.
measure() {
    local best="" bestCpu="" rss=""
    for _ in $(seq "$repeats"); do
        local line wall cpu
        line=$(/usr/bin/time -f "%e %U %S %M" "$@" 2>&1 >/dev/null | tail -1)
        read -r wall user system rss <<<"$line"
        cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
        if [[ -z "$best" ]] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$wall
        fi
        if [[ -z "$bestCpu" ]] || awk -v a="$cpu" -v b="$bestCpu" 'BEGIN { exit !(a < b) }'; then
            bestCpu=$cpu
        fi
    done
    echo "$best $bestCpu $rss"
}

report() {
    local binary=$1
    for source in pattern tone:1000; do
        read -r wall cpu rss < <(measure "$binary" usb play --rate 192000 --bits 24 \
            --seconds "$seconds" --source "$source")
        awk -v s="$seconds" -v w="$wall" -v c="$cpu" -v src="$source" -v b="$binary" \
            'BEGIN { printf "%-40s %-10s %5.2f s real  %7.1f x real time  %5.2f s cpu  %7.1f x cpu time\n", b, src, w, s / w, c, (c > 0 ? s / c : 0) }'
    done
    read -r wall cpu rss < <(measure "$binary" usb play --rate 192000 --bits 24 \
        --seconds "$seconds" --source pattern --out "$out")
    printf '%-40s %-10s %5.2f s real  %7d KB peak with --out\n' "$binary" pattern "$wall" "$rss"
}

report "$kaldrit"
if [[ -n "$other" ]]; then report "$other"; fi
