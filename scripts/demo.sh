#!/usr/bin/env bash
# The demo: installs what it needs, builds the library and the patchwell tool, makes a
# sample game, publishes it with `patchwell release`, serves it with nginx on loopback,
# updates a fresh installation from it, publishes a second release that changes and adds
# a few files, updates again (only those travel), verifies the installation and ends
# with a summary.
#
#   scripts/demo.sh            the native tool and libpatchwell.so
#   scripts/demo.sh --windows  patchwell.exe and Patchwell.dll under Wine
#
# Everything the demo makes goes into out/demo (out/demo-windows) under the repository;
# the directory is emptied at the start of each run.  Exit status 0 on success.
set -Eeuo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/demo.sh [--windows]

Builds Patchwell, publishes a sample game with `patchwell release`, serves it with
nginx on 127.0.0.1, updates a fresh installation from it with `patchwell update`,
publishes a second release, updates again and verifies the result.

  --windows   run patchwell.exe and Patchwell.dll (the i686 Windows build) under Wine
  -h, --help  show this help
EOF
}

windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) windows=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo.sh: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
if [ "$windows" -eq 1 ]; then work="$repo/out/demo-windows"; else work="$repo/out/demo"; fi

# ---------------------------------------------------------------------------- helpers

say() { printf '\n== %s\n' "$*"; }
die() {
  printf 'demo.sh: error: %s\n' "$*" >&2
  exit 1
}

# Microseconds since the epoch (EPOCHREALTIME uses the locale's decimal mark).
now_us() { echo "${EPOCHREALTIME//[.,]/}"; }
seconds_since() { awk -v a="$1" -v b="$(now_us)" 'BEGIN { printf "%.1f s", (b - a) / 1e6 }'; }
human_bytes() {
  awk -v n="$1" 'BEGIN {
    if (n < 1024) { printf "%d B", n; exit }
    split("KiB MiB GiB", u, " "); i = 0
    while (n >= 1024 && i < 3) { n /= 1024; i++ }
    printf "%.1f %s", n, u[i] }'
}

# nginx, started by this script and stopped on every way out.
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
on_exit() {
  local status=$?
  stop_nginx
  if [ "$status" -ne 0 ]; then
    printf 'demo.sh: the demo did not complete (exit status %d); its files are in %s\n' "$status" "$work" >&2
  fi
}
trap on_exit EXIT
trap 'echo; echo "demo.sh: interrupted" >&2; exit 130' INT
trap 'echo "demo.sh: terminated" >&2; exit 143' TERM
trap 'echo "demo.sh: command failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# ---------------------------------------------------------------- install and build

say "Installing what the demo needs (scripts/install-deps.sh)"
bash scripts/install-deps.sh || die "installing the dependencies failed"

# A run cut short by SIGKILL may have left its nginx behind: stop it by the pid it wrote,
# only when that process is the nginx of this work directory.
old_pid_file="$work/nginx/nginx.pid"
if [ -f "$old_pid_file" ]; then
  old_pid="$(cat "$old_pid_file" 2>/dev/null || true)"
  if [[ "$old_pid" =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$old_pid/cmdline" 2>/dev/null | grep -qF "$work/nginx/nginx.conf"; then
    kill "$old_pid" 2>/dev/null || true
  fi
fi
rm -rf "$work"
mkdir -p "$work"
echo "Work directory: $work"

build_preset() {
  local preset="$1"
  say "Building the library and the tool (preset $preset)"
  if ! cmake --preset "$preset" >"$work/configure-$preset.log" 2>&1; then
    tail -n 30 "$work/configure-$preset.log" >&2
    die "cmake --preset $preset failed (full output in $work/configure-$preset.log)"
  fi
  # The demo needs the library and the tool only (patchwell_cli depends on the library).
  cmake --build --preset "$preset" --target patchwell_cli || die "building the $preset preset failed"
}
build_preset linux
native_tool="$repo/build/linux/patchwell"
[ -x "$native_tool" ] || die "the build did not produce $native_tool"

if [ "$windows" -eq 1 ]; then
  build_preset windows
  win_tool="$repo/build/windows/bin/patchwell.exe"
  [ -f "$win_tool" ] || die "the build did not produce $win_tool"
  [ -f "$repo/build/windows/bin/Patchwell.dll" ] || die "the build did not produce build/windows/bin/Patchwell.dll"
  export WINEDEBUG=-all
  export WINEPREFIX="${WINEPREFIX:-${HOME:-/root}/.wine-patchwell}"
  if [ ! -d "$WINEPREFIX" ]; then
    say "Creating the Wine prefix $WINEPREFIX"
    WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot --init >/dev/null 2>&1 || true
    [ -d "$WINEPREFIX" ] || die "wineboot could not create the Wine prefix $WINEPREFIX"
  fi
fi

# The tool of this run, and the way it names files: patchwell.exe under Wine gets
# Windows paths (the root file system is drive Z:).
pw() {
  if [ "$windows" -eq 1 ]; then wine "$win_tool" "$@"; else "$native_tool" "$@"; fi
}
tool_path() {
  if [ "$windows" -eq 1 ]; then
    local p="Z:$1"
    echo "${p//\//\\}"
  else
    echo "$1"
  fi
}
if [ "$windows" -eq 1 ]; then
  tool_name="patchwell.exe"
  build_name="the Windows build (patchwell.exe, Patchwell.dll) under Wine"
else
  tool_name="patchwell"
  build_name="the native build (patchwell, libpatchwell.so)"
fi

# ------------------------------------------------------------------ the sample game

# Pseudo-random bytes the binary files are cut from: AES-CTR over zeros with a fixed key
# is the same on every machine.
pool="$work/pool.bin"
pool_size=$((8 << 20))
head -c "$pool_size" /dev/zero |
  openssl enc -aes-128-ctr -nosalt -K 00112233445566778899aabbccddeeff -iv 00000000000000000000000000000000 >"$pool" ||
  die "openssl could not make the sample data"

# The generators below write FILE, making its directory first.
need_dir() { [ -d "${1%/*}" ] || mkdir -p "${1%/*}"; }

# bin FILE SIZE SEED: SIZE incompressible bytes; each seed cuts at its own offset.
bin() {
  need_dir "$1"
  local offset=$((($3 * 4099) % (pool_size - $2)))
  dd if="$pool" of="$1" bs=64K iflag=skip_bytes,count_bytes skip="$offset" count="$2" status=none
}
# pattern FILE SIZE SEED: SIZE bytes made of a repeated 256-byte row (compresses well).
pattern() {
  need_dir "$1"
  local a="$work/pattern-a.tmp" b="$work/pattern-b.tmp" n=256
  bin "$a" 256 "$3"
  while [ "$n" -lt "$2" ]; do
    cat "$a" "$a" >"$b" && mv "$b" "$a"
    n=$((n * 2))
  done
  head -c "$2" "$a" >"$1"
  rm -f "$a"
}
# text FILE LINES SEED: LINES lines of text, the same for the same seed.
text() {
  need_dir "$1"
  awk -v lines="$2" -v seed="$3" -v name="${1##*/}" 'BEGIN {
    split("gate tower river quest sword shield potion merchant dragon village forest cave " \
          "guard scroll ember frost harbor relic lantern ridge", w, " ")
    x = seed * 7919 + 17
    printf "# %s (revision %d)\n", name, seed
    for (i = 1; i <= lines; i++) {
      line = sprintf("%04d", i)
      for (j = 0; j < 8; j++) { x = (x * 1103515245 + 12345) % 2147483648; line = line " " w[1 + int(x / 65536) % 20] }
      print line
    }
  }' >"$1"
}

make_release1() {
  local t="$1" i
  text "$t/readme.txt" 40 1
  printf '1.0.0\n' >"$t/version.txt"
  bin "$t/bin/game.exe" $((1536 << 10)) 2
  bin "$t/bin/render.dll" $((600 << 10)) 3
  bin "$t/bin/audio.dll" $((300 << 10)) 4
  bin "$t/bin/net.dll" $((180 << 10)) 5
  for i in options keys chat graphics sound network; do text "$t/cfg/client/$i.ini" 12 "$((10 + ${#i}))"; done
  for ((i = 1; i <= 40; i++)); do bin "$t/data/maps/map$(printf %03d "$i").dat" $(((8 + (i * 37) % 200) << 10)) $((100 + i)); done
  for ((i = 1; i <= 30; i++)); do
    text "$t/data/lang/en/strings_$(printf %03d "$i").txt" $((20 + i * 3)) $((200 + i))
    text "$t/data/lang/de/strings_$(printf %03d "$i").txt" $((20 + i * 3)) $((300 + i))
  done
  # The game's packages: everything under bld/, RESOURCE/ and cj/ is installed into the
  # packages bld, RESOURCE and cj.
  for ((i = 1; i <= 80; i++)); do pattern "$t/bld/ui/icons/icon_$(printf %03d "$i").bmp" $(((1 + i % 6) << 10)) $((400 + i)); done
  for i in main inventory map chat shop quest options login; do text "$t/bld/ui/layout/$i.xml" 30 "$((500 + ${#i}))"; done
  for ((i = 1; i <= 4; i++)); do bin "$t/bld/fonts/font$i.fnt" $(((100 + i * 40) << 10)) $((600 + i)); done
  for ((i = 1; i <= 40; i++)); do bin "$t/RESOURCE/tex/tex_$(printf %03d "$i").dds" $(((20 + (i * 53) % 380) << 10)) $((700 + i)); done
  for ((i = 1; i <= 30; i++)); do bin "$t/RESOURCE/snd/snd_$(printf %03d "$i").wav" $(((50 + (i * 31) % 250) << 10)) $((800 + i)); done
  for ((i = 1; i <= 20; i++)); do bin "$t/RESOURCE/models/model_$(printf %02d "$i").mdl" $(((10 + i * 2) << 10)) $((900 + i)); done
  for ((i = 1; i <= 60; i++)); do text "$t/cj/scripts/quest_$(printf %03d "$i").lua" $((10 + i % 50)) $((1000 + i)); done
  for i in items monsters skills npcs drops; do text "$t/cj/db/$i.tbl" 120 "$((1100 + ${#i}))"; done
}

# The second release: files changed in place (plain and inside packages) and new files.
# Each line of changed.txt and added.txt names one file, as the manifest lists it.
make_release2() {
  local t="$1"
  {
    text "$t/readme.txt" 44 2001 && echo readme.txt
    printf '1.1.0\n' >"$t/version.txt" && echo version.txt
    bin "$t/bin/render.dll" $((612 << 10)) 2003 && echo bin/render.dll
    bin "$t/data/maps/map007.dat" $((90 << 10)) 2004 && echo data/maps/map007.dat
    text "$t/data/lang/en/strings_003.txt" 31 2005 && echo data/lang/en/strings_003.txt
    pattern "$t/bld/ui/icons/icon_012.bmp" $((3 << 10)) 2006 && echo bld/ui/icons/icon_012.bmp
    text "$t/bld/ui/layout/main.xml" 34 2007 && echo bld/ui/layout/main.xml
    bin "$t/RESOURCE/tex/tex_005.dds" $((380 << 10)) 2008 && echo RESOURCE/tex/tex_005.dds
    bin "$t/RESOURCE/snd/snd_010.wav" $((120 << 10)) 2009 && echo RESOURCE/snd/snd_010.wav
    text "$t/cj/scripts/quest_020.lua" 33 2010 && echo cj/scripts/quest_020.lua
    text "$t/cj/scripts/quest_021.lua" 35 2011 && echo cj/scripts/quest_021.lua
  } >"$work/changed.txt"
  {
    bin "$t/data/maps/map041.dat" $((150 << 10)) 2101 && echo data/maps/map041.dat
    text "$t/data/lang/en/strings_031.txt" 60 2102 && echo data/lang/en/strings_031.txt
    pattern "$t/bld/ui/icons/icon_081.bmp" $((4 << 10)) 2103 && echo bld/ui/icons/icon_081.bmp
    bin "$t/RESOURCE/tex/tex_041.dds" $((256 << 10)) 2104 && echo RESOURCE/tex/tex_041.dds
    text "$t/cj/scripts/quest_061.lua" 25 2105 && echo cj/scripts/quest_061.lua
    text "$t/cj/scripts/quest_062.lua" 27 2106 && echo cj/scripts/quest_062.lua
  } >"$work/added.txt"
}

# Same names, contents and modification times every run: the releases are byte for byte
# the same each time.
stamp() { find "$1" -exec touch -h -d "@$2" {} +; }

say "Making the sample game (release 1)"
rel1="$work/release-1"
make_release1 "$rel1"
stamp "$rel1" 1700000000
rel1_files=$(find "$rel1" -type f | wc -l)
rel1_bytes=$(find "$rel1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
echo "$rel1: $rel1_files files, $(human_bytes "$rel1_bytes")" \
  "($(find "$rel1/bld" "$rel1/RESOURCE" "$rel1/cj" -type f | wc -l) of them in the package directories bld/, RESOURCE/, cj/)"

www="$work/www"
game="$work/game"
mkdir -p "$www" "$game"
# Each release is a tree of its own under www/releases/ and nginx serves the link
# www/current, which one rename switches to the next release.  Wine cannot make symbolic
# links, so the Windows tool publishes in place and nginx serves www/ itself.
if [ "$windows" -eq 1 ]; then
  layout=(--in-place)
  served="$www"
else
  layout=()
  served="$www/current"
fi
say "Publishing release 1: $tool_name release release-1 www --single-file-min 64k ${layout[*]}"
pw release "$(tool_path "$rel1")" "$(tool_path "$www")" --single-file-min 64k "${layout[@]}" || die "publishing release 1 failed"

# ------------------------------------------------------------------------- the server

ngx="$work/nginx"
mkdir -p "$ngx"
write_nginx_conf() {
  cat >"$ngx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid "$ngx/nginx.pid";
error_log "$ngx/error.log";
events { worker_connections 64; }
http {
  log_format demo "\$status\t\$body_bytes_sent\t\$uri";
  access_log "$ngx/access.log" demo;
  client_body_temp_path "$ngx/client_body";
  proxy_temp_path "$ngx/proxy";
  fastcgi_temp_path "$ngx/fastcgi";
  uwsgi_temp_path "$ngx/uwsgi";
  scgi_temp_path "$ngx/scgi";
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$1;
    root "$served";
    # Caches (docs/DEPLOYMENT.md): the digest file briefly, everything else until the next
    # release at shared caches (which the switch purges); clients revalidate every time.
    location = /Update.txt { add_header Cache-Control "public, max-age=0, s-maxage=10" always; }
    location / { add_header Cache-Control "public, max-age=0, s-maxage=31536000" always; }
  }
}
EOF
}

# Starts nginx on a free loopback port and sets $url; the server counts as up once it
# hands out this release's Update.txt.
start_nginx() {
  local port i
  for _ in 1 2 3 4 5 6 7 8; do
    # Below the kernel's range for outgoing connections (32768 and up).
    port=$((20000 + RANDOM % 12000))
    # Something answers there already: try another port.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    write_nginx_conf "$port"
    /usr/sbin/nginx -p "$ngx/" -e "$ngx/error.log" -c "$ngx/nginx.conf" >"$ngx/nginx.out" 2>&1 &
    nginx_pid=$!
    for ((i = 0; i < 100; i++)); do
      if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi  # it gave up (port taken meanwhile)
      if curl -fsS --max-time 2 -o "$ngx/probe.txt" "http://127.0.0.1:$port/Update.txt" 2>/dev/null &&
        cmp -s "$ngx/probe.txt" "$served/Update.txt"; then
        url="http://127.0.0.1:$port/"
        return 0
      fi
      sleep 0.1
    done
    stop_nginx
  done
  tail -n 5 "$ngx/error.log" "$ngx/nginx.out" >&2 2>/dev/null || true
  die "nginx did not come up on a loopback port (its logs are in $ngx)"
}

# What the server sent since log line $1: sets fetched_files (content files, without the
# digest file and the manifest), fetched_bytes (all response bodies) and bad_responses.
log_lines() { if [ -f "$ngx/access.log" ]; then wc -l <"$ngx/access.log"; else echo 0; fi; }
read_log_since() {
  local from="$1" n last=-1 i
  # nginx writes a request's line once the response is out: wait until it is all there.
  for ((i = 0; i < 30; i++)); do
    n=$(log_lines)
    if [ "$n" -eq "$last" ]; then break; fi
    last=$n
    sleep 0.1
  done
  read -r fetched_files fetched_bytes bad_responses < <(tail -n +"$((from + 1))" "$ngx/access.log" | awk -F '\t' '
    $1 != 200 { bad++ }
    $1 == 200 && $3 != "/Update.txt" && $3 != "/NewVer.dat" { files++ }
    { bytes += $2 }
    END { print files + 0, bytes + 0, bad + 0 }')
}

say "Serving ${served#"$work/"} with nginx on loopback"
start_nginx
echo "nginx (pid $nginx_pid) serves $served at $url"
echo "Cache-Control of Update.txt: $(curl -fsSI "${url}Update.txt" | tr -d '\r' | awk -F': ' 'tolower($1) == "cache-control" { print $2 }')"

# ---------------------------------------------------------------------- the updates

say "First update into an empty directory: $tool_name update game $url"
log_mark=$(log_lines)
t0=$(now_us)
status=0
pw update "$(tool_path "$game")" "$url" || status=$?
run1_time=$(seconds_since "$t0")
[ "$status" -eq 0 ] || die "the first update failed (exit status $status); see $game/UpdateLog.txt"
read_log_since "$log_mark"
run1_files=$fetched_files
run1_bytes=$fetched_bytes
[ "$bad_responses" -eq 0 ] || die "the server answered $bad_responses requests of the first update with an error (see $ngx/access.log)"
[ "$run1_files" -eq "$rel1_files" ] ||
  die "the first update fetched $run1_files files, but release 1 has $rel1_files (see $ngx/access.log)"

say "Making release 2: some files changed (plain and inside packages), some added"
rel2="$work/release-2"
cp -a "$rel1" "$rel2"
make_release2 "$rel2"
stamp "$rel2" 1700000000
stamp_list() { while read -r f; do touch -h -d @1700086400 "$rel2/$f"; done <"$1"; }
stamp_list "$work/changed.txt"
stamp_list "$work/added.txt"
changed_count=$(wc -l <"$work/changed.txt")
added_count=$(wc -l <"$work/added.txt")
expected=$((changed_count + added_count))
in_packages() { grep -ciE '^(bld|RESOURCE|cj)/' "$1" || true; }
echo "$changed_count files changed ($(in_packages "$work/changed.txt") of them inside packages)," \
  "$added_count added ($(in_packages "$work/added.txt") inside packages); lists in changed.txt and added.txt"
rel2_files=$(find "$rel2" -type f | wc -l)

say "Publishing release 2 to the server nginx is serving"
pw release "$(tool_path "$rel2")" "$(tool_path "$www")" --single-file-min 64k "${layout[@]}" || die "publishing release 2 failed"

say "What the installation lacks: $tool_name manifest diff game/Ver.dat ${served#"$work/"}/NewVer.dat"
diff_out="$(pw manifest diff "$(tool_path "$game/Ver.dat")" "$(tool_path "$served/NewVer.dat")")" ||
  die "patchwell manifest diff failed"
diff_out="${diff_out//$'\r'/}"
echo "$diff_out"
diff_count=$(echo "$diff_out" | awk '/ to fetch,/ { print $1 }' | tail -n 1)
[ "$diff_count" = "$expected" ] ||
  die "manifest diff lists ${diff_count:-no} files to fetch, but release 2 changed $changed_count and added $added_count"

say "Second update (incremental): $tool_name update game $url"
log_mark=$(log_lines)
t0=$(now_us)
status=0
pw update "$(tool_path "$game")" "$url" || status=$?
run2_time=$(seconds_since "$t0")
[ "$status" -eq 0 ] || die "the second update failed (exit status $status); see $game/UpdateLog.txt"
read_log_since "$log_mark"
run2_files=$fetched_files
run2_bytes=$fetched_bytes
[ "$bad_responses" -eq 0 ] || die "the server answered $bad_responses requests of the second update with an error (see $ngx/access.log)"
[ "$run2_files" -eq "$expected" ] ||
  die "the second update fetched $run2_files files; release 2 changed $changed_count and added $added_count (see $ngx/access.log)"

stop_nginx

say "Checking the installation: $tool_name verify game"
status=0
verify_out="$(pw verify "$(tool_path "$game")")" || status=$?
verify_out="${verify_out//$'\r'/}"
echo "$verify_out"
[ "$status" -eq 0 ] || die "verify found differences (exit status $status)"
verify_line=$(echo "$verify_out" | tail -n 1)
if [ "$windows" -eq 1 ]; then
  # The installation Patchwell.dll made reads back the same with the native tool.
  status=0
  native_out="$("$native_tool" verify "$game")" || status=$?
  echo "native patchwell: $(echo "$native_out" | tail -n 1)"
  [ "$status" -eq 0 ] || die "the native tool's verify disagrees: $native_out"
fi
packages=$(cd "$game" && find . -maxdepth 1 -iname '*.idx' -printf '%f\n' | sed 's/\.idx$//' | sort -f | paste -sd ' ')
# Plain files: all but the package triples and the updater's own files.
not_plain=(! -path ./Ver.dat ! -path ./NewVer.dat ! -path ./Update.txt ! -path ./UpdateLog.txt)
for p in $packages; do not_plain+=(! -path "./$p.idx" ! -path "./$p.nam" ! -path "./$p.dat"); done
plain=$(cd "$game" && find . -type f "${not_plain[@]}" | wc -l)

say "Summary: $build_name"
printf 'Sample game:    %s files, %s (release 1); release 2 changed %s and added %s (%s files)\n' \
  "$rel1_files" "$(human_bytes "$rel1_bytes")" "$changed_count" "$added_count" "$rel2_files"
printf 'First update:   %s files fetched, %s sent by the server, %s\n' "$run1_files" "$(human_bytes "$run1_bytes")" "$run1_time"
printf 'Second update:  %s files fetched (%s changed, %s added), %s sent, %s; %s unchanged files not fetched\n' \
  "$run2_files" "$changed_count" "$added_count" "$(human_bytes "$run2_bytes")" "$run2_time" "$((rel2_files - run2_files))"
printf 'Verify:         %s\n' "$verify_line"
printf 'Installation:   game/ holds the packages %s (.idx/.nam/.dat) and %s plain files\n' "$packages" "$plain"
printf 'Files:          %s\n' "$work"
printf '                release-1/ release-2/ (game trees), www/ (published), game/ (installation,\n'
printf '                UpdateLog.txt inside), nginx/ (server config and logs)\n'
