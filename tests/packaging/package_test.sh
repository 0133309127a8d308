#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it with dpkg -x into a temporary
# root and checks what a technician gets: the files, the control fields, the
# installed programs talking to each other, the desktop entry, the font alias
# and lintian. Every failed check is reported; the exit status is 1 if any
# failed, 77 when a program is not built yet.
set -uo pipefail

build_dir="" cpack="" version="" missing=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --cpack) cpack=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --missing) missing=$2; shift 2 ;;
    *) echo "usage: $0 --build-dir DIR --cpack CPACK --version X.Y.Z [--missing a,b]" >&2; exit 2 ;;
  esac
done
if [ -n "$missing" ]; then
  echo "skipped: not built yet: ${missing//,/ }"
  exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
need() {  # tools the check cannot do without: missing is a failure, not a skip
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/deps installs it)"; exit 1; }
  done
}
need dpkg-deb dpkg-shlibdeps desktop-file-validate lintian fc-match timeout

work=$(mktemp -d /tmp/vx340-pkgtest.XXXXXX)
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- 1. Build the package --------------------------------------------------
if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack did not build the package"
  exit 1
fi
shopt -s nullglob
debs=("$work/out"/vx340_"$version"_*.deb)
shopt -u nullglob
if [ ${#debs[@]} -ne 1 ]; then
  ls -l "$work/out"
  fail "expected one vx340_${version}_<arch>.deb, found ${#debs[@]}"
  exit 1
fi
deb=${debs[0]}
pass "built $(basename "$deb")"

# ---- 2. Control fields -----------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vx340 ] && pass "Package vx340" || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] && pass "Version $version" || fail "Version is '$(field Version)', build says $version"
[ "$(field Section)" = electronics ] && pass "Section electronics" || fail "Section is '$(field Section)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
echo "      Depends: $depends"
# Computed from the programs (libc6, the Qt libraries) plus those named by
# hand that no program links: the font, the platform plugins and Qt's
# translations.
for dep in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 fonts-arphic-uming qt6-translations-l10n libmosquitto1 libsystemd0 adduser; do
  if printf '%s' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$dep"; then
    pass "Depends names $dep"
  else
    fail "Depends lacks $dep"
  fi
done
dpkg-deb -e "$deb" "$work/control"
for script in preinst prerm postrm config triggers; do
  [ -e "$work/control/$script" ] && fail "maintainer script $script is in the package"
done
# The one maintainer script makes the line service's user, in dialout.
if [ -x "$work/control/postinst" ] && grep -q 'adduser --system' "$work/control/postinst" \
   && grep -q 'dialout' "$work/control/postinst"; then
  pass "postinst makes the vx340d system user in dialout"
else
  fail "postinst does not make the vx340d system user in dialout"
fi
sh -n "$work/control/postinst" 2>/dev/null || fail "postinst is not a sound shell script"
pass "control members: $(ls "$work/control" | tr '\n' ' ')"

# ---- 3. Files in the package -----------------------------------------------
root="$work/root"
dpkg -x "$deb" "$root"
files=(
  usr/bin/vx340
  usr/bin/vx340ctl
  usr/bin/vx340-sim
  usr/bin/vx340d
  lib/systemd/system/vx340d.service
  usr/share/man/man8/vx340d.8.gz
  usr/share/doc/vx340/examples/vx340d.toml
  usr/share/applications/vx340.desktop
  usr/share/icons/hicolor/scalable/apps/vx340.svg
  usr/share/man/man1/vx340.1.gz
  usr/share/man/man1/vx340ctl.1.gz
  usr/share/man/man1/vx340-sim.1.gz
  usr/share/doc/vx340/copyright
  usr/share/doc/vx340/changelog.gz
  usr/share/doc/vx340/99-vx340-ftdi-latency.rules
  usr/share/fontconfig/conf.avail/65-vx340-songti.conf
)
for f in "${files[@]}"; do
  [ -f "$root/$f" ] && pass "$f" || fail "$f is not in the package"
done
for f in usr/bin/vx340 usr/bin/vx340ctl usr/bin/vx340-sim usr/bin/vx340d; do
  [ -x "$root/$f" ] || fail "$f is not executable"
done
unit="$root/lib/systemd/system/vx340d.service"
for want in 'Type=notify' 'WatchdogSec=' 'User=vx340d' 'SupplementaryGroups=dialout' 'StateDirectory=vx340d'; do
  grep -q "^$want" "$unit" 2>/dev/null && pass "unit: $want" || fail "the unit lacks $want"
done
# The udev rule is documentation only: nothing may switch it on.
if find "$root" -path '*udev/rules.d*' | grep -q .; then
  fail "a udev rule is installed active"
fi
link="$root/etc/fonts/conf.d/65-vx340-songti.conf"
if [ -L "$link" ] && [ "$(readlink "$link")" = /usr/share/fontconfig/conf.avail/65-vx340-songti.conf ]; then
  pass "font alias switched on by /etc/fonts/conf.d link"
else
  fail "/etc/fonts/conf.d/65-vx340-songti.conf is not a link to the conf.avail file"
fi
# PNG icons: each size present and really that size (IHDR width and height).
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print ($1*16777216+$2*65536+$3*256+$4) "x" ($5*16777216+$6*65536+$7*256+$8)}'; }
for size in 16 24 32 48 64 128 256; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/vx340.png"
  if [ ! -f "$png" ]; then
    fail "icon ${size}x${size} is not in the package"
  elif [ "$(png_size "$png")" != "${size}x${size}" ]; then
    fail "icon ${size}x${size} is $(png_size "$png")"
  else
    pass "icon ${size}x${size}"
  fi
done

# ---- 4. The installed programs ---------------------------------------------
bin="$root/usr/bin"
# Standard output only: Qt may add notes on standard error.
for program in vx340 vx340ctl vx340-sim vx340d; do
  out=$(timeout 10 "$bin/$program" --version 2>"$work/version.err")
  [ "$out" = "$program $version" ] && pass "$program --version" \
    || fail "$program --version printed '$out' $(cat "$work/version.err"), expected '$program $version'"
done

out=$(timeout 20 "$bin/vx340ctl" ports 2>&1); rc=$?
if [ $rc -eq 0 ] && [ "$(printf '%s\n' "$out" | grep -c '^COM[0-9]')" -eq 16 ]; then
  pass "vx340ctl ports lists COM1 to COM16"
else
  printf '%s\n' "$out"
  fail "vx340ctl ports (exit $rc) did not list COM1 to COM16"
fi

# The example configuration is sound as shipped (its spool folder must be
# makeable, which only root can check for /var/lib).
if [ "$(id -u)" -eq 0 ]; then
  out=$(timeout 10 "$bin/vx340d" --check "$root/usr/share/doc/vx340/examples/vx340d.toml" 2>&1); rc=$?
  [ $rc -eq 0 ] && pass "vx340d --check of the example" || { printf '%s\n' "$out"; fail "vx340d --check of the example: exit $rc"; }
fi

# Starts the installed simulator with the given options and sets $pty to the
# pseudo-terminal it announces on its first line.
start_sim() {
  local log="$work/sim.$#.$RANDOM"
  "$bin/vx340-sim" "$@" >"$log" 2>&1 &
  sim_pids+=($!)
  pty=""
  for _ in $(seq 100); do
    pty=$(sed -n '1s/^PTY \(\/dev\/.*\)$/\1/p' "$log")
    [ -n "$pty" ] && return 0
    sleep 0.1
  done
  cat "$log"
  return 1
}

# Client against simulator: one table row per case,
# simulator options | client options and command | exit status | text the output must hold.
cases=(
  "|status|0|channel 9:"
  "|info|0|model_number: 340"
  "--address 7 --baud 19200 --parity even|--address 7 --baud 19200 --parity even rules|0|relay rule_word"
  "--fault silent|--timeout-ms 300 status|3|"
  "--fault exception:2|read 0|4|exception 02"
)
for row in "${cases[@]}"; do
  IFS='|' read -r sim_opts ctl_args want_rc want_text <<<"$row"
  # shellcheck disable=SC2086
  if ! start_sim $sim_opts; then
    fail "vx340-sim $sim_opts did not announce its PTY"
    continue
  fi
  # shellcheck disable=SC2086
  out=$(timeout 30 "$bin/vx340ctl" --port "$pty" $ctl_args 2>&1); rc=$?
  if [ "$rc" -eq "$want_rc" ] && { [ -z "$want_text" ] || grep -qF -- "$want_text" <<<"$out"; }; then
    pass "sim [$sim_opts] vs vx340ctl $ctl_args -> exit $rc"
  else
    printf '%s\n' "$out"
    fail "sim [$sim_opts] vs vx340ctl $ctl_args: exit $rc (want $want_rc), output must hold '$want_text'"
  fi
  kill "${sim_pids[-1]}" 2>/dev/null
done

# The window starts from the package (offscreen) and keeps running until stopped.
timeout 5 "$bin/vx340" >"$work/vx340.log" 2>&1; rc=$?
if [ $rc -eq 124 ]; then
  pass "vx340 starts and runs (offscreen)"
else
  cat "$work/vx340.log"
  fail "vx340 ended by itself with exit $rc within 5 s"
fi

# ---- 5. Desktop entry, font alias, lintian ---------------------------------
if out=$(desktop-file-validate "$root/usr/share/applications/vx340.desktop" 2>&1) && [ -z "$out" ]; then
  pass "desktop-file-validate"
else
  printf '%s\n' "$out"
  fail "desktop-file-validate complains"
fi

cat >"$work/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include>/etc/fonts/fonts.conf</include>
  <include>$root/usr/share/fontconfig/conf.avail/65-vx340-songti.conf</include>
</fontconfig>
EOF
for family in 宋体 SimSun; do
  got=$(FONTCONFIG_FILE="$work/fonts.conf" fc-match -f '%{family[0]}' "$family")
  [ "$got" = "AR PL UMing CN" ] && pass "fc-match $family -> $got" || fail "fc-match $family gives '$got', not AR PL UMing CN"
done

lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
grep -v 'running with root privileges' "$work/lintian.log" | sed 's/^/      lintian: /'
errors=$(grep -c '^E: ' "$work/lintian.log")
[ "$errors" -eq 0 ] && pass "lintian: no errors ($(grep -c '^W: ' "$work/lintian.log") warnings)" \
  || fail "lintian: $errors errors"

echo "$failures failed check(s)"
[ "$failures" -eq 0 ]
