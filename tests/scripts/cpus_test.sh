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
# Two CPUs in sight and otherwise quiet (this test runs alone) measure two:
# loops timed from their fork lost so much of their time to forking that such
# CPUs measured one, and CI's steps ran half as much at once as they could.
# The measurement varies by a fifth or so from run to run, so two of three
# must see both CPUs.
two=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
both=0
for _ in 1 2 3; do
  [[ $(taskset -c "$two" "$cpus_script") == 2 ]] && both=$((both + 1))
done
if ((both >= 2)); then
  echo "ok: two CPUs in sight measure two ($both of 3)"
else
  echo "FAILED: two CPUs in sight measured two in $both of 3"
  failures=1
fi
exit $failures
