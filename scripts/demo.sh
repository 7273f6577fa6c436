#!/usr/bin/env bash
# The main job with the programs already built: starts the local demo cloud, connects one account
# per service through the real browser sign-in, mounts the volume and stays in the foreground until
# Ctrl-C; then unmounts (letting pending uploads finish) and stops the demo cloud.
#
#   scripts/demo.sh --build-dir DIR [--check] [MOUNTPOINT]
#
# Everything the demo stores (accounts, tokens, upload records, caches, logs) lives in a folder of its
# own, .quillmere-demo/ in the project folder, through the XDG variables of the programs it starts: a
# person's own accounts and folders are never touched. Each run starts from a fresh demo cloud and
# fresh demo state; the logs of the last run stay in .quillmere-demo/logs/.
#
# --check runs the same path without a person: it reads a file and writes one through the mount,
# finds the written bytes in the fake services, unmounts and stops everything. Exit status 0 when it
# passes, 77 when FUSE is not available here, 1 otherwise. Every wait has a time limit.
set -euo pipefail
umask 077  # the demo folder holds sign-in tokens

project=$(cd "$(dirname "$0")/.." && pwd)
build=""
check=0
mountpoint=""
while (($#)); do
  case $1 in
    --build-dir) build=${2:?--build-dir needs a folder}; shift 2 ;;
    --check) check=1; shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "demo: unknown option $1" >&2; exit 2 ;;
    *) mountpoint=$1; shift ;;
  esac
done
[[ -n $build ]] || { echo "demo: --build-dir is required" >&2; exit 2; }
build=$(cd "$build" && pwd)

if ((check)); then
  demo=$build/demo-check
  mountpoint=${mountpoint:-$demo/mnt}
  large_mib=4
else
  demo=$project/.quillmere-demo
  mountpoint=${mountpoint:-$project/Quillmere}
  large_mib=100
fi
mountpoint=$(realpath -m -- "$mountpoint")
# In a sanitizer build the check judges the programs' exit statuses; OpenSSL's per-thread state is
# not theirs to free.
((check)) && export LSAN_OPTIONS="suppressions=$project/QuillmereDemoCloud/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
logs=$demo/logs

say() { printf '%s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# Where a program was built in the build folder.
built() {
  local place
  for place in "$build/$1" "$build/tests/$1"; do
    [[ -x $place ]] && { printf '%s\n' "$place"; return 0; }
  done
  return 1
}
for program in quillmere quillmere-demo-cloud; do
  built "$program" >/dev/null || fail "$program is not built in $build (run scripts/run.sh)"
done
have_fs=0
built quillmere-fs >/dev/null && have_fs=1

# One demo at a time per state folder.
mkdir -p "$demo"
exec 9>"$demo/run.lock"
if ! flock -n 9; then
  running_at=$(cat "$demo/mountpoint" 2>/dev/null || echo "$mountpoint")
  fail "a Quillmere demo is already running, with its volume mounted at $running_at. Stop it with Ctrl-C in its terminal (or, if that terminal is gone: fusermount3 -u '$running_at')."
fi

# How the mount point appears in /proc/mounts (spaces and the like are escaped there).
mount_entry() {
  local escaped=${mountpoint//\\/\\134}
  escaped=${escaped// /\\040}
  escaped=${escaped//$'\t'/\\011}
  awk -v m="$escaped" '$2 == m { print $3 }' /proc/mounts
}
is_mounted() { [[ -n $(mount_entry) ]]; }

if is_mounted; then
  case $(mount_entry) in
    fuse.quillmere* | fuse)
      # The lock is ours, so no demo owns this mount any more: a run that was killed left it behind.
      say "demo: $mountpoint is still mounted by an earlier run that did not stop cleanly; unmounting it."
      fusermount3 -u -z -- "$mountpoint" 2>/dev/null || umount -l -- "$mountpoint" 2>/dev/null ||
        fail "could not unmount $mountpoint; run: fusermount3 -u $mountpoint"
      ;;
    *) fail "$mountpoint is already a mount point ($(mount_entry)); choose another folder" ;;
  esac
fi
if [[ -e $mountpoint && ! -d $mountpoint ]]; then fail "$mountpoint exists and is not a folder"; fi
if [[ -d $mountpoint ]] && [[ -n $(ls -A -- "$mountpoint" 2>/dev/null) ]]; then
  fail "$mountpoint is not empty; the volume needs an empty folder"
fi

# Fresh demo state; the processes started below see only these folders.
rm -rf -- "$demo/state" "$demo/cloud" "$demo/bin" "$logs"
mkdir -p -- "$demo/state/data" "$demo/state/cache" "$demo/state/config" "$demo/state/state" "$demo/bin" "$logs"
mkdir -m 700 -- "$demo/state/runtime"
export XDG_DATA_HOME=$demo/state/data XDG_CACHE_HOME=$demo/state/cache XDG_CONFIG_HOME=$demo/state/config
export XDG_STATE_HOME=$demo/state/state XDG_RUNTIME_DIR=$demo/state/runtime
printf '%s\n' "$mountpoint" >"$demo/mountpoint"

cloud_pid=""
fs_pid=""
fs_status=""
created_mountpoint=0
mounted_by_us=0

# Stops what this run started, in order: the volume first (its uploads go to the demo cloud), then
# the demo cloud. Never waits without a limit.
wait_gone() { # pid seconds
  local pid=$1 limit=$(($2 * 10))
  for ((i = 0; i < limit; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
stop_all() {
  if ((mounted_by_us)) && is_mounted; then
    ((check)) || say "Unmounting $mountpoint (pending uploads finish first)..."
    local tries=0
    until fusermount3 -u -- "$mountpoint" 2>/dev/null || ! is_mounted; do
      if ((++tries >= 10)); then
        say "demo: $mountpoint is busy (a shell or program has it open); detaching it lazily."
        fusermount3 -u -z -- "$mountpoint" 2>/dev/null || true
        break
      fi
      sleep 1
    done
  fi
  if [[ -n $fs_pid ]]; then
    if ! wait_gone "$fs_pid" 60; then
      say "demo: quillmere-fs did not stop within 60 seconds; stopping it."
      kill -TERM "$fs_pid" 2>/dev/null || true
      wait_gone "$fs_pid" 10 || kill -KILL "$fs_pid" 2>/dev/null || true
    fi
    fs_status=0
    wait "$fs_pid" 2>/dev/null || fs_status=$?
    is_mounted && { fusermount3 -u -z -- "$mountpoint" 2>/dev/null || true; }
  fi
  if [[ -n $cloud_pid ]]; then
    kill -TERM "$cloud_pid" 2>/dev/null || true
    wait_gone "$cloud_pid" 10 || kill -KILL "$cloud_pid" 2>/dev/null || true
    wait "$cloud_pid" 2>/dev/null || true
  fi
  # A mount folder this run made goes again once it is empty and unmounted.
  if ((created_mountpoint)) && ! is_mounted; then rmdir -- "$mountpoint" 2>/dev/null || true; fi
  rm -f -- "$demo/mountpoint"
}
on_exit() {
  local status=$?
  trap - EXIT INT TERM
  stop_all
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The demo cloud, in a session of its own so that Ctrl-C reaches only this script, which stops
# everything in order.
setsid "$(built quillmere-demo-cloud)" --out "$demo/cloud" --large-file-mib "$large_mib" \
  >"$logs/demo-cloud.log" 2>&1 &
cloud_pid=$!
for ((i = 0; i < 600; i++)); do
  [[ -f $demo/cloud/bundle.info.json ]] && break
  kill -0 "$cloud_pid" 2>/dev/null || fail "the demo cloud stopped; see $logs/demo-cloud.log"
  sleep 0.1
done
[[ -f $demo/cloud/bundle.info.json ]] || fail "the demo cloud did not start within 60 seconds; see $logs/demo-cloud.log"
control=$(cat "$demo/cloud/control-url")
# The services the demo cloud serves, by the names accounts store (which `quillmere account add` takes).
mapfile -t services <"$demo/cloud/services"

# The programs run from the demo's own folder, each with a bundle info file that points it at the
# demo cloud; the person's own info files beside the built programs stay as they are.
for program in quillmere quillmere-fs; do
  built "$program" >/dev/null || continue
  cp -- "$(built "$program")" "$demo/bin/$program"
  cp -- "$demo/cloud/bundle.info.json" "$demo/bin/$program.info.json"
done
cat >"$demo/quillmere" <<WRAPPER
#!/usr/bin/env bash
# quillmere with the demo's folders (see scripts/demo.sh).
export XDG_DATA_HOME='$XDG_DATA_HOME' XDG_CACHE_HOME='$XDG_CACHE_HOME' XDG_CONFIG_HOME='$XDG_CONFIG_HOME'
export XDG_STATE_HOME='$XDG_STATE_HOME' XDG_RUNTIME_DIR='$XDG_RUNTIME_DIR' BROWSER='$project/scripts/demo-browser.sh'
exec '$demo/bin/quillmere' "\$@"
WRAPPER
chmod +x "$demo/quillmere"

# One account per service, through the real browser sign-in; the demo's browser approves.
((check)) || say "Connecting one demo account per service through the browser sign-in..."
for service in "${services[@]}"; do
  if ! BROWSER="$project/scripts/demo-browser.sh" timeout 60 "$demo/bin/quillmere" account add "$service" \
    >>"$logs/accounts.log" 2>&1; then
    tail -n 5 "$logs/accounts.log" >&2
    fail "could not connect the demo $service account; see $logs/accounts.log"
  fi
  ((check)) || say "  $(tail -n 1 "$logs/accounts.log")"
done
[[ $(timeout 10 "$demo/bin/quillmere" account list | wc -l) -eq ${#services[@]} ]] ||
  fail "the account list does not hold ${#services[@]} accounts"

if ((!have_fs)); then
  say "demo: quillmere-fs is not built in $build yet: the demo cloud and the accounts are ready, there is nothing to mount."
  if ((check)); then exit 0; fi
  say "Try: $demo/quillmere account list   (Ctrl-C stops the demo cloud)"
  trap 'exit 0' INT
  while kill -0 "$cloud_pid" 2>/dev/null; do sleep 1 & wait $!; done
  exit 0
fi

# Which of the three things a mount needs is missing, and what brings it.
fuse_problem=""
if [[ ! -e /dev/fuse ]]; then
  fuse_problem="there is no /dev/fuse: load the kernel module (modprobe fuse as root), or in a container pass the device in (for example docker run --device /dev/fuse --cap-add SYS_ADMIN)"
elif [[ ! -r /dev/fuse || ! -w /dev/fuse ]]; then
  fuse_problem="/dev/fuse exists but $(id -un) cannot open it (mode $(stat -c %a /dev/fuse), owner $(stat -c %U /dev/fuse)): let users open it as Debian does (chmod 0666 /dev/fuse as root), or run this as root"
elif ! command -v fusermount3 >/dev/null; then
  fuse_problem="fusermount3 is not installed: install the fuse3 package (apt-get install fuse3; scripts/setup.sh does)"
fi
if [[ -n $fuse_problem ]]; then
  say "demo: the volume cannot be mounted: $fuse_problem."
  ((check)) && exit 77
  exit 1
fi

created_mountpoint=0
[[ -d $mountpoint ]] || created_mountpoint=1
mkdir -p -- "$mountpoint"
setsid "$demo/bin/quillmere-fs" -f "$mountpoint" >"$logs/quillmere-fs.log" 2>&1 &
fs_pid=$!
mounted_by_us=1
for ((i = 0; i < 300; i++)); do
  is_mounted && break
  if ! kill -0 "$fs_pid" 2>/dev/null; then
    tail -n 5 "$logs/quillmere-fs.log" >&2
    if ((check)) && grep -qiE 'fuse: device not found|/dev/fuse|fusermount.*(permission|not permitted)|Operation not permitted' \
      "$logs/quillmere-fs.log"; then
      say "demo: FUSE mounts are not allowed here; skipping the mount steps."
      exit 77
    fi
    fail "quillmere-fs stopped before the volume was mounted; see $logs/quillmere-fs.log"
  fi
  sleep 0.1
done
is_mounted || fail "the volume was not mounted within 30 seconds; see $logs/quillmere-fs.log"

# The account folders appear once the volume has read the account list.
folders=()
for ((i = 0; i < 200; i++)); do
  mapfile -t folders < <(timeout 10 ls -1 -- "$mountpoint" 2>/dev/null || true)
  ((${#folders[@]} >= ${#services[@]})) && break
  sleep 0.1
done

if ((check)); then
  ((${#folders[@]} == ${#services[@]})) ||
    fail "the volume shows ${#folders[@]} account folders, not ${#services[@]}: ${folders[*]-}"
  marker="written through the mount by the check $$ $(date +%s%N)"
  for folder in "${folders[@]}"; do
    welcome=$(timeout 30 cat -- "$mountpoint/$folder/Welcome.txt") || fail "could not read $folder/Welcome.txt"
    [[ $welcome == "Welcome to Quillmere."* ]] || fail "$folder/Welcome.txt does not hold the sample text"
    printf '%s %s\n' "$marker" "$folder" | timeout 30 tee -- "$mountpoint/$folder/check-written.txt" >/dev/null ||
      fail "could not write $folder/check-written.txt"
  done
  # The volume uploads after a quiet period; each service must end up with the bytes of one folder.
  for service in "${services[@]}"; do
    found=""
    for ((i = 0; i < 300; i++)); do
      found=$(curl --silent --fail --max-time 5 "$control/files/$service/check-written.txt" || true)
      [[ $found == "$marker "* ]] && break
      sleep 0.1
    done
    [[ $found == "$marker "* ]] || fail "the file written through the mount did not reach $service within 30 seconds"
  done
  timeout 10 "$demo/bin/quillmere" uploads >/dev/null || fail "quillmere uploads failed"
  # Stop everything now and check that nothing is left.
  trap - EXIT INT TERM
  stop_all
  for pid in $fs_pid $cloud_pid; do
    kill -0 "$pid" 2>/dev/null && { echo "demo: process $pid is still running" >&2; exit 1; }
  done
  is_mounted && { echo "demo: $mountpoint is still mounted" >&2; exit 1; }
  [[ $fs_status == 0 ]] || fail "quillmere-fs ended with status $fs_status after the unmount; see $logs/quillmere-fs.log"
  say "demo check passed: ${#services[@]} accounts signed in, a file read and one written through the mount, clean unmount."
  exit 0
fi

cat <<TOUR

The Quillmere volume is mounted at $mountpoint, with one folder per demo account:
$(printf '  %s\n' "${folders[@]}")

Things to try in another terminal:
  ls "$mountpoint"/*
  cat "$mountpoint/${folders[0]:-<account>}/Welcome.txt"
  cp "$mountpoint/${folders[0]:-<account>}/Large/sample-100MiB.bin" /tmp/   # read in ranges, cached
  date > "$mountpoint/${folders[0]:-<account>}/hello.txt"   # uploaded after a quiet moment
  mkdir "$mountpoint/${folders[1]:-<account>}/New folder"
  "$demo/quillmere" uploads   # the upload records, with any failure
  "$demo/quillmere" account list

Logs: $logs   Demo state: $demo/state
Press Ctrl-C here to unmount and stop the demo cloud.
TOUR
trap 'exit 0' INT
while kill -0 "$fs_pid" 2>/dev/null && is_mounted; do sleep 1 & wait $! || true; done
say "demo: the volume is no longer mounted; stopping."
