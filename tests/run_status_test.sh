#!/bin/sh
# scripts/run ends with fare-settle's own status, 130 after SIGINT and 143
# after SIGTERM, both on a UTF-8 terminal, where the program runs under luit
# and Ctrl-C is pressed, and with no terminal for its input, where it must
# start without asking for Enter and without luit.
#
# run_status_test.sh SOURCE_DIR FARE_SETTLE FARE_PEER
#
# scripts/run and scripts/setup run from a scratch tree whose build only
# copies in the two programs the suite built, so the test's own build
# directory is left as it is and nothing is compiled.
set -u
src=$1 settle=$2 peer=$3
work=$(mktemp -d)
tree=$work/tree
tmux="tmux -L fare-run-status-$$"
failures=0 passes=0

cleanup() {
    pid=$(program_pid) && kill -KILL "$pid" 2>/dev/null
    $tmux kill-server 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$tree/scripts"
cp "$src/scripts/run" "$src/scripts/setup" "$tree/scripts/"
cp "$src/CMakePresets.json" "$tree/"
cat >"$tree/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(fare-settle LANGUAGES NONE)
add_custom_target(fare-settle ALL COMMAND \${CMAKE_COMMAND} -E copy "$settle" \${CMAKE_BINARY_DIR}/fare-settle)
add_custom_target(fare-peer ALL COMMAND \${CMAKE_COMMAND} -E copy "$peer" \${CMAKE_BINARY_DIR}/fare-peer)
CMAKE

# The copy of fare-settle is the only program started from this path.
program_pid() {
    exe=$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$tree/build/fare-settle" 2>/dev/null | head -n 1)
    [ -n "$exe" ] || return 1
    exe=${exe%/exe}
    echo "${exe#/proc/}"
}

# Tries a condition every tenth of a second for at most a minute (the first
# case configures the scratch build).
eventually() {
    deadline=$(($(date +%s) + 60))
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

screen() { $tmux capture-pane -p -t run 2>/dev/null; }
shows() { screen | grep -qF "$1"; }
started() { program_pid >/dev/null; }
ended() { [ -s "$work/status" ]; }

fail() {
    echo "FAILED $case: $*"
    echo "--- screen:"
    screen
    failures=$((failures + 1))
}

# CASE INPUT STOP EXPECTED: INPUT is terminal or none; STOP is ctrl-c or a
# signal name sent to the program.
check() {
    case=$1 input=$2 stop=$3 expected=$4
    rm -f "$work/status"
    redirect=
    [ "$input" = terminal ] || redirect='</dev/null'
    $tmux new-session -d -s run -x 120 -y 30 \
        "cd '$tree' && LANG=C.UTF-8 LC_ALL=C.UTF-8 scripts/run $redirect; echo \$? >'$work/status'; sleep 60"
    if [ "$input" = terminal ]; then
        eventually shows "Press Enter to start." || { fail "no prompt"; $tmux kill-server; return; }
        $tmux send-keys -t run Enter
        # Through luit the console's EUC-KR reads as Korean.
        eventually shows "정산시간이 아닙니다." || { fail "no idle screen in Korean"; $tmux kill-server; return; }
    fi
    eventually started || { fail "fare-settle did not start"; $tmux kill-server; return; }
    if [ "$input" != terminal ] && shows "Press Enter"; then
        fail "asked for Enter with no terminal for its input"
    fi
    if [ "$stop" = ctrl-c ]; then
        $tmux send-keys -t run C-c
    else
        kill -s "$stop" "$(program_pid)"
    fi
    if ! eventually ended; then
        fail "scripts/run did not end"
    elif [ "$(cat "$work/status")" != "$expected" ]; then
        fail "status $(cat "$work/status"), expected $expected"
    else
        echo "ok $case: status $expected"
        passes=$((passes + 1))
    fi
    $tmux kill-server 2>/dev/null
    eventually sh -c "! $tmux has-session 2>/dev/null"
}

check "Ctrl-C on a UTF-8 terminal" terminal ctrl-c 130
check "SIGTERM on a UTF-8 terminal" terminal TERM 143
check "SIGINT with no terminal" none INT 130
check "SIGTERM with no terminal" none TERM 143

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
