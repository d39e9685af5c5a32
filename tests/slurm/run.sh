#!/usr/bin/env bash
# The batch path on a real Slurm: starts a private single-node cluster
# (munged, slurmctld and slurmd with a configuration, keys, state and logs in
# a temporary folder, on ports of its own), runs a small analysis through
# scripts/slurm-pseudo (three shares as an array job, the merge after them)
# and compares every output file with the same analysis run with --jobs.
# Stops the daemons it started and removes the folder at the end.
# Needs Debian's slurm-wlm and munge (scripts/install-deps --slurm) and root
# (or a user that may run slurmd). Not part of the ctest suite.
# Usage: tests/slurm/run.sh [BUILD-FOLDER]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
for cmd in munged munge slurmctld slurmd sbatch sinfo; do
  command -v "$cmd" > /dev/null || {
    echo "slurm test: $cmd not found (scripts/install-deps --slurm)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-slurm-XXXXXX")
chmod 755 "$work"  # munged wants a socket folder everyone can reach
mkdir -p "$work"/{munge,run,state,spool,log}
chmod 700 "$work/munge"
chmod 755 "$work/run"
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do
    [[ -s $p ]] && kill "$(cat "$p")" 2> /dev/null || true
  done
  sleep 1
  if ((rc != 0)); then
    echo "--- slurm test failed; daemon logs:" >&2
    tail -n 20 "$work"/log/*.log "$work"/munge/munged.log 2> /dev/null >&2 || true
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# munge: a fresh key and a socket of its own.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
sock=$work/run/munge.sock
munged --key-file="$work/munge/munge.key" --socket="$sock" \
    --pid-file="$work/run/munged.pid" --log-file="$work/munge/munged.log" \
    --seed-file="$work/munge/munged.seed" --force
pids+=("$work/run/munged.pid")
munge -S "$sock" -n | unmunge -S "$sock" > /dev/null

# Free ports for the controller and the node daemon.
port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
ctl_port=$(port)
node_port=$(port)
while [[ $node_port == "$ctl_port" ]]; do node_port=$(port); done
host=$(hostname -s)
cpus=$(nproc)
mem=$(awk '/MemTotal/ { print int($2 / 1024 / 2) }' /proc/meminfo)
user=$(id -un)
cat > "$work/slurm.conf" << EOF
ClusterName=morvextest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctl_port
SlurmdPort=$node_port
AuthType=auth/munge
AuthInfo=socket=$sock
CredType=cred/munge
SlurmUser=$user
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
MinJobAge=300
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf
slurmctld -f "$SLURM_CONF"
pids+=("$work/run/slurmctld.pid")
slurmd -f "$SLURM_CONF"
pids+=("$work/run/slurmd.pid")
for ((i = 0; i < 60; ++i)); do
  state=$(sinfo -h -n "$host" -o %t 2> /dev/null || true)
  [[ $state == idle ]] && break
  sleep 1
done
[[ $state == idle ]] || { echo "slurm test: the node did not come up (state '$state')" >&2; exit 1; }
echo "slurm test: single-node cluster up ($host, $cpus CPUs)"

# A small data tree and the same analysis twice: local workers, and three
# shares plus the merge through Slurm.
"$build/morvex-simulate" --output "$work/data" --years 0.5 --events 20000 \
    --infill-events 2000 --seed 11 > "$work/simulate.log" 2>&1
common=(--data "$work/data" --array regular --steps spectrum --pseudo 7
        --seed 11 --run-id 1)
"$build/morvex-analysis" "${common[@]}" --output "$work/local" --jobs 3 \
    > "$work/local.log" 2>&1
"$src/scripts/slurm-pseudo" --shards 3 --program "$build/morvex-analysis" \
    --wait -- "${common[@]}" --output "$work/batch"

# Every output file of the local run is written, byte for byte, by the batch
# run (which also holds the partial files and the job logs). The JSON
# summary records the command line, the workers and the times: not compared.
fail=0
for f in "$work/local"/*; do
  name=$(basename "$f")
  [[ $name == *.json ]] && continue
  if ! cmp -s "$f" "$work/batch/$name"; then
    echo "FAIL: $name differs between --jobs and Slurm shards + merge"; fail=1
  fi
done
n=$(ls "$work/local" | grep -vc '\.json$' || true)
((n > 0)) || { echo "FAIL: the local run wrote nothing"; fail=1; }
((fail == 0)) && echo "slurm test: $n output files identical for --jobs 3 and 3 Slurm shards + merge"
exit $fail
