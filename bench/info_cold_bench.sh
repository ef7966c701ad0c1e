#!/usr/bin/env bash
# `hix info` on a movie not in the page cache, against a cold `dd` of it.
#   bench/info_cold_bench.sh HIX MOVIE [ROUNDS [OTHER_HIX...]]
# Before each timed run the movie alone is evicted from the page cache
# (posix_fadvise POSIX_FADV_DONTNEED on it: the machine's other caches are
# left alone).  Prints the median seconds of ROUNDS (default 5) for dd, for
# `hix info` (the frame offset table and the file's size) and for
# `hix info --verify` (every frame's head read), and their ratios to dd.
# Each OTHER_HIX (another build, to compare) has its `hix info` timed in the
# same rounds, in turn with the others.
# Make a movie of a million small frames with
#   HIX sample MOVIE --format gray8 --size 32x32 --frames 1000000
set -euo pipefail
hix=$1 movie=$2 rounds=${3:-5}
others=("${@:4}")
py=/usr/bin/python3

evict() { "$py" -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' "$movie"; }
seconds() { "$py" -c 'import subprocess, sys, time
t = time.perf_counter(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print("%.6f" % (time.perf_counter() - t))' "$@"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

dd_t=() info_t=() verify_t=()
declare -A other_t
for ((r = 0; r < rounds; ++r)); do
    evict; dd_t+=("$(seconds dd if="$movie" of=/dev/null bs=1M status=none)")
    evict; info_t+=("$(seconds "$hix" info "$movie")")
    for o in "${others[@]}"; do
        evict; other_t[$o]+="$(seconds "$o" info "$movie") "
    done
    evict; verify_t+=("$(seconds "$hix" info --verify "$movie")")
done
d=$(printf '%s\n' "${dd_t[@]}" | median)
i=$(printf '%s\n' "${info_t[@]}" | median)
v=$(printf '%s\n' "${verify_t[@]}" | median)
echo "$(stat -c %s "$movie") bytes, $("$hix" info --json "$movie" | "$py" -c 'import json, sys; print(json.load(sys.stdin)["frame_count"])') frames, cold, medians of $rounds:"
awk -v d="$d" -v i="$i" -v v="$v" 'BEGIN {
    printf "  dd                 %8.4f s\n", d
    printf "  hix info           %8.4f s  %6.2f %% of dd\n", i, 100 * i / d
    printf "  hix info --verify  %8.4f s  %6.2f %% of dd\n", v, 100 * v / d }'
for o in "${others[@]}"; do
    t=$(printf '%s\n' ${other_t[$o]} | median)
    awk -v d="$d" -v t="$t" -v o="$o" 'BEGIN { printf "  %s info: %8.4f s  %6.2f %% of dd\n", o, t, 100 * t / d }'
done
