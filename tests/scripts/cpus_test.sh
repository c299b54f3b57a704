#!/usr/bin/env bash
# scripts/cpus under CPU quotas: run inside a control group of its own whose
# quota is smaller than the machine, it must print the quota's CPUs, not the
# machine's, also when the quota is its parent's, and also when the group is
# out of its sight; and two CPUs without a quota must measure two. Skips (77) without root or a CPU controller it can write.
set -euo pipefail
cpus_script=$1

skip() { echo "skipped: $*"; exit 77; }
((EUID == 0)) || skip "control groups need root"
(($(nproc) >= 2)) || skip "one CPU shows no quota"

if [[ -w /sys/fs/cgroup/cpu/cgroup.procs && -e /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]]; then
  kind=v1 top=/sys/fs/cgroup/cpu
elif [[ $(cat /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null) == *cpu* ]]; then
  kind=v2 top=/sys/fs/cgroup
else
  skip "no CPU controller that this test may write"
fi
group=$(mktemp -d "$top/mg-cpus-test.XXXXXX" 2>/dev/null) || skip "cannot make a control group in $top"
trap 'rmdir "$group/inner" "$group" 2>/dev/null || true' EXIT
mkdir "$group/inner"

# quota GROUP MICROSECONDS_PER_100MS ("max": none)
quota() {
  if [[ $kind == v1 ]]; then
    echo 100000 >"$1/cpu.cfs_period_us"
    [[ $2 == max ]] && echo -1 >"$1/cpu.cfs_quota_us" || echo "$2" >"$1/cpu.cfs_quota_us"
  else
    echo "$2 100000" >"$1/cpu.max"
  fi
}

# cpus_in GROUP: what the script prints from inside GROUP, from what it reads
# alone (the measurement's result depends on the machine's load).
cpus_in() { (echo "$BASHPID" >"$1/cgroup.procs" && MG_CPUS_MEASURE=0 "$cpus_script"); }

# measured_in GROUP: what the script prints from inside GROUP with every
# control group hidden, as a virtual machine's host or a container's outer
# quota would be.
measured_in() {
  (echo "$BASHPID" >"$1/cgroup.procs" &&
    unshare --mount bash -c 'mount -t tmpfs none /sys/fs/cgroup && "$0"' "$cpus_script")
}

failures=0
expect() { # WHAT EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then echo "ok: $1 ($3)"; else echo "FAILED: $1: expected $2, got $3"; failures=1; fi
}

quota "$group" 100000
expect "a quota of one CPU" 1 "$(cpus_in "$group")"
quota "$group" 150000
expect "a quota of one and a half CPUs rounds up" 2 "$(cpus_in "$group")"
expect "the parent's quota binds a group without one" 2 "$(cpus_in "$group/inner")"
quota "$group/inner" 100000
expect "the smaller of the two quotas" 1 "$(cpus_in "$group/inner")"
quota "$group/inner" max
quota "$group" max
expect "no quota: the CPUs this process may run on" "$(nproc)" "$(cpus_in "$group")"
expect "an affinity smaller than the machine" 1 "$(MG_CPUS_MEASURE=0 taskset -c 0 "$cpus_script")"

# Measured, a quota of one CPU can count a little more under the load of other
# tests, but never near the CPUs shown.
if (($(nproc) >= 4)); then
  quota "$group" 100000
  measured=$(measured_in "$group")
  if ((measured <= $(nproc) / 2)); then
    echo "ok: a quota out of sight is measured ($measured of $(nproc))"
  else
    echo "FAILED: a quota out of sight of one CPU: got $measured of $(nproc)"
    failures=1
  fi
else
  echo "skipped: a quota out of sight needs four CPUs to tell from the CPUs shown"
fi
# Two CPUs in sight measure two: loops timed from their fork lost so much of
# their time to forking that two quiet CPUs measured one, and CI's steps ran
# half as much at once as they could. Only while the two are quiet counts
# (this test runs alone, but the machine may be busy with other work): a
# measurement of our own, its loops started together, tells that first.
two=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
quiet_pair() { # prints 1 when two loops on the pair do nearly twice what one does
  taskset -c "$two" python3 - <<'PY'
import multiprocessing as mp, time
def spin(start, end, out):
    while time.time() < start: pass
    rounds = 0
    while time.time() < end: rounds += 1
    out.put(rounds)
def side_by_side(loops):
    out, start = mp.Queue(), time.time() + 0.2
    procs = [mp.Process(target=spin, args=(start, start + 0.4, out)) for _ in range(loops)]
    for p in procs: p.start()
    total = sum(out.get() for _ in procs)
    for p in procs: p.join()
    return total
print(1 if side_by_side(2) >= 1.85 * side_by_side(1) else 0)
PY
}
# Whether the script finds the two CPUs in one of three runs. A virtual
# machine's CPUs share their host's cores with other guests: one run in five
# or so finds two loops doing only 1.2-1.6 times what one does even on a quiet
# pair, while the fault this looks for measured one every time.
measured_two() {
  for _ in 1 2 3; do [[ $(taskset -c "$two" "$cpus_script") == 2 ]] && return 0; done
  return 1
}
# Microseconds in which some task of the machine waited for a CPU (0 without
# pressure stall information).
stalled() {
  local total=0
  [[ -r /proc/pressure/cpu ]] && read -r _ _ _ _ total </proc/pressure/cpu
  echo "${total#total=}"
}
now() { echo "${EPOCHREALTIME//[!0-9]/}"; }
# A try counts when the pair was quiet both before and after it and nothing
# waited for a CPU for more than a tenth of it: load that comes and goes
# between two short looks would otherwise be blamed on the script.
quiet=0 both=0
for _ in 1 2 3 4; do
  began=$(now) stall=$(stalled)
  [[ $(quiet_pair) == 1 ]] || continue
  measured_two && measured=2 || measured=1
  [[ $(quiet_pair) == 1 ]] || continue
  (( 10 * ($(stalled) - stall) <= $(now) - began )) || continue
  quiet=$((quiet + 1))
  [[ $measured == 2 ]] && both=$((both + 1))
done
if ((quiet < 2)); then
  echo "skipped: two CPUs in sight measure two (the pair was quiet in $quiet of 4 tries)"
elif ((2 * both >= quiet)); then
  echo "ok: two CPUs in sight measure two ($both of $quiet quiet tries)"
else
  echo "FAILED: two CPUs in sight measured two in $both of $quiet quiet tries"
  failures=1
fi
exit $failures
