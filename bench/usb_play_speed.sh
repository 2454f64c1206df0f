#!/usr/bin/env bash
# The whole simulation at work: how many simulated seconds `kaldrit usb play` gets
# through per real second at 192 kHz/24-bit (the counting pattern and a tone), and
# the peak memory of the same run writing what the DAC played with --out.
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

# Best wall time (s) and peak resident memory (KB) of a command, over the repeats.
measure() {
    local best="" rss=""
    for _ in $(seq "$repeats"); do
        local line
        line=$(/usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1)
        local wall=${line% *}
        rss=${line#* }
        if [[ -z "$best" ]] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$wall
        fi
    done
    echo "$best $rss"
}

report() {
    local binary=$1
    for source in pattern tone:1000; do
        read -r wall rss < <(measure "$binary" usb play --rate 192000 --bits 24 \
            --seconds "$seconds" --source "$source")
        awk -v s="$seconds" -v w="$wall" -v src="$source" -v b="$binary" \
            'BEGIN { printf "%-40s %-10s %5.2f s real  %7.1f x real time\n", b, src, w, s / w }'
    done
    read -r wall rss < <(measure "$binary" usb play --rate 192000 --bits 24 \
        --seconds "$seconds" --source pattern --out "$out")
    printf '%-40s %-10s %5.2f s real  %7d KB peak with --out\n' "$binary" pattern "$wall" "$rss"
}

report "$kaldrit"
if [[ -n "$other" ]]; then report "$other"; fi
