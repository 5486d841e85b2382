#!/usr/bin/env bash
# The fit's iteration rate with the live view open and an event-stream reader
# attached, against the same fit (same seed) without: runs in turn, each line
# "tag iterations seconds iterations/s chi2". Run in a folder holding film.dat
# (kelvane-fit simulate of the tests' model); KELVANE_FIT names the binary.
set -euo pipefail
B=${KELVANE_FIT:-build/kelvane-fit}
run() { # $1 = tag, $2 = view or not
  rm -rf o-$1
  if [ "$2" = view ]; then
    taskset -c 2-7 $B film.dat -n 300000 --threads 2 --seed 5 -o o-$1 --view > /dev/null 2> e-$1.txt &
    pid=$!
    until grep -q "view: http" e-$1.txt 2>/dev/null; do sleep 0.05; done
    url=$(grep -o 'http://[^ ]*' e-$1.txt); port=$(echo $url | sed 's/.*:\([0-9]*\)\/.*/\1/'); tok=${url#*token=}
    taskset -c 2-7 curl -s -N "http://127.0.0.1:$port/events?token=$tok" > sse-$1.txt &
    cpid=$!
    until grep -q "stays open" e-$1.txt; do sleep 0.1; done
    kill $cpid; kill -TERM $pid; wait $pid
  else
    taskset -c 2-7 $B film.dat -n 300000 --threads 2 --seed 5 -o o-$1 > /dev/null 2>&1
  fi
  python3 -c "import json; j=json.load(open('o-$1/results.json')); print('$1', j['iterations_done'], round(j['seconds'],3), round(j['iterations_done']/j['seconds']), j['chi_square'])"
}
for i in 1 2 3; do run plain$i plain; run view$i view; done
