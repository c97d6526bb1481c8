#!/usr/bin/env bash
# Counts what single calls cost the disk and the machine, for the release
# binary or the one given (an older build, to compare with): flushes
# (fsync and fdatasync, counted by strace -c) per spooled send and per
# `poll --once` with one message waiting, per send that finds its receiver
# listening (a read-only registry lookup), the files such a lookup creates,
# the processes and CPU time of one prompt's pull, and the processes of one
# prompt with the sync on.
#
#   bench/syscalls.sh [TAMSEL_BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-$(scripts/build release)/src/tamsel}")
sends=${SENDS:-100}
polls=${POLLS:-20}

scratch=$(mktemp -d /tmp/tamsel-syscalls-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$scratch"' EXIT
export VMR_HOME=$scratch/vmr HOME=$scratch GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
perches=$VMR_HOME/tamselery

# The calls that `strace -c` counted in its summary file.
counted() { awk '$NF == "total" { print $4 + 0; found = 1 } END { if (!found) print 0 }' "$1"; }

flushes_of() {
  strace -f -c -e trace=fdatasync,fsync -o "$scratch/count" "$@" >/dev/null
  counted "$scratch/count"
}

echo "binary: $bin"

# Spooled sends: nobody listens for bob.
echo first | "$bin" send bob alice
total=0
for i in $(seq "$sends"); do
  total=$((total + $(echo "message $i" | flushes_of "$bin" send bob alice)))
done
echo "flushes per spooled send: $(awk -v t="$total" -v n="$sends" 'BEGIN { printf "%.2f", t / n }') ($total in $sends sends)"

# One-shot polls, each with one message waiting.
echo first | "$bin" send carol alice
"$bin" poll carol --once >/dev/null
total=0
for i in $(seq "$polls"); do
  echo "waiting $i" | "$bin" send carol alice
  total=$((total + $(flushes_of "$bin" poll carol --once)))
done
echo "flushes per poll --once: $(awk -v t="$total" -v n="$polls" 'BEGIN { printf "%.2f", t / n }') ($total in $polls polls)"

# A registry left without its WAL files (as a writer that deleted them at
# its close leaves it), then a send whose lookup reads it.
"$bin" poll dave listen >/dev/null 2>&1 &
listener=$!
for _ in $(seq 200); do [ -e "$perches/.registry" ] && break; sleep 0.05; done
sleep 0.3
# Sends that find dave listening: their only database work is the registry
# lookup, read-only.
total=0
for i in $(seq "$polls"); do
  total=$((total + $(echo "direct $i" | flushes_of "$bin" send dave alice)))
done
echo "flushes per direct send (a read-only registry lookup): $(awk -v t="$total" -v n="$polls" 'BEGIN { printf "%.2f", t / n }') ($total in $polls sends)"
kill -TERM "$listener"
wait "$listener" || true
sqlite3 "$perches/.registry" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
rm -f "$perches/.registry-wal" "$perches/.registry-shm"
before=$(ls -A "$perches")
echo lookup | "$bin" send erin alice
created=$(comm -13 <(echo "$before") <(ls -A "$perches") | grep "^\.registry" | tr '\n' ' ' || true)
echo "files a registry lookup created: ${created:-none}"

# One prompt's pull of a live agent's worktree that is up to date with its
# remote: the processes it starts (execve) and their CPU time.
git init -q --bare "$scratch/remote.git"
wt=$VMR_HOME/psyches/tracked/agents/pemrose
git init -q -b a-pemrose "$wt"
echo one > "$wt/live_context.md"
git -C "$wt" add live_context.md
git -C "$wt" -c user.name=b -c user.email=b@b commit -q -m first
git -C "$wt" remote add origin "$scratch/remote.git"
git -C "$wt" push -q origin a-pemrose
printf '{"sync": {"state": "enabled", "remote_url": "%s"}}' "$scratch/remote.git" >"$VMR_HOME/settings.json"
"$bin" sync-pull-async --agent pemrose
strace -f -e trace=execve -o "$scratch/calls" "$bin" sync-pull-async --agent pemrose
processes=$(grep -cE 'execve(\(| resumed>).*= 0$' "$scratch/calls")
pulls=10
TIMEFORMAT='%3U %3S'
cpu=$( { time (for _ in $(seq "$pulls"); do "$bin" sync-pull-async --agent pemrose; done); } 2>&1)
echo "one prompt's pull: $processes programs started (tamsel itself included)," \
  "$(awk -v c="$cpu" -v n="$pulls" 'BEGIN { split(c, t, " "); printf "%.1f", (t[1] + t[2]) * 1000 / n }') ms of CPU"

# One prompt of a session whose live agent is pemrose, with the sync on: the
# processes the hook and the pull it starts make (strace follows the
# detached pull too, and waits for it).
session=12345678-1234-1234-1234-123456789012
mkdir -p "$perches/pemrose"
: >"$perches/pemrose/ready"
printf '{"tamsel_id":"pemrose","started":"2025-01-02 03:04:05 PST","mode":"live","pid":1,"session_id":"%s","state":"live","parent_pid":999998}' \
  "$session" >"$perches/pemrose/info.json"
prompt=$(printf '{"session_id":"%s","cwd":"/tmp","hook_event_name":"UserPromptSubmit","prompt":"hello"}' "$session")
echo "$prompt" | "$bin" hook-prompt >/dev/null
echo "$prompt" | strace -f -e trace=execve,fork,vfork,clone,clone3 -o "$scratch/prompt" "$bin" hook-prompt >/dev/null
programs=$(grep -cE 'execve(\(| resumed>).*= 0$' "$scratch/prompt")
made=$(awk '{ print $1 }' "$scratch/prompt" | sort -u | wc -l)
echo "one prompt with the sync on: $made processes (the hook included), $programs programs started"
