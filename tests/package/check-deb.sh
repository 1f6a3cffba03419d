#!/usr/bin/env bash
# Packs a build tree into the Debian package with CPack, unpacks it into a throw-away
# root (dpkg -x, nothing is installed) and checks its control fields, that every file
# is in place and nothing else is, the menu entry and icons, and that lintian reports
# no error.
# Usage: check-deb.sh <build dir> <source dir> <version>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
version=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbusward-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack did not build the package"
  exit 1
fi
deb="$work/out/nimbusward-desktop_${version}_$(dpkg --print-architecture).deb"
if [[ ! -f "$deb" ]]; then
  ls -l "$work/out"
  echo "FAIL: no $(basename "$deb")"
  exit 1
fi

# Control fields. A relation list is items split by ", ".
field() { dpkg-deb -f "$deb" "$1"; }
has_relation() {  # <field> <relation>
  local items
  items=$(field "$1" | sed 's/, /\n/g')
  grep -qxF -- "$2" <<<"$items" || grep -q -- "^$2 (" <<<"$items"
}
[[ $(field Package) == nimbusward-desktop ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
echo "Depends: $(field Depends)"
echo "Recommends: $(field Recommends)"
for relation in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libdbusmenu-glib4 "nodejs (>= 18)" procps lsof; do
  has_relation Depends "$relation" || fail "Depends lacks $relation"
done
has_relation Recommends "chromium | google-chrome-stable" || fail "Recommends lacks chromium | google-chrome-stable"

root="$work/root"
dpkg -x "$deb" "$root"
usr="$root/usr"
resources="$usr/share/nimbusward-desktop"
app_id=$(sed -n 's/.*kBundleId = "\([^"]*\)".*/\1/p' "$source/src/lib/app_identity.hpp")
[[ -n "$app_id" ]] || fail "no application id in src/lib/app_identity.hpp"

is_elf_program() { [[ -f "$1" && -x "$1" && $(head -c4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]]; }

# The application. The macOS tool stand-ins the build makes for the tests stay out.
is_elf_program "$usr/bin/nimbusward-desktop" || fail "usr/bin/nimbusward-desktop is not an executable program"
for tool in open osascript; do
  [[ ! -e "$usr/libexec/nimbusward-desktop/$tool" ]] || fail "the test stand-in libexec/nimbusward-desktop/$tool is packed"
done
[[ ! -e "$usr/libexec" ]] || fail "the package holds usr/libexec: $(cd "$usr" && find libexec | tr '\n' ' ')"

# Resources, as in the source tree.
listing=$(cd "$resources" 2>/dev/null && ls -A | sort | tr '\n' ' ')
[[ "$listing" == "icons pages sidecar " ]] || fail "share/nimbusward-desktop holds '$listing'"
diff -rq "$source/pages" "$resources/pages" || fail "share/nimbusward-desktop/pages differs from pages/"
diff -rq "$source/resources/icons" "$resources/icons" ||
  fail "share/nimbusward-desktop/icons differs from resources/icons/"
sidecar="$resources/sidecar"
listing=$(cd "$sidecar" 2>/dev/null && ls -A | sort | tr '\n' ' ')
[[ "$listing" == "lib node_modules package-lock.json package.json server.mjs " ]] ||
  fail "share/nimbusward-desktop/sidecar holds '$listing'"
for file in server.mjs package.json package-lock.json; do
  cmp -s "$source/sidecar/$file" "$sidecar/$file" || fail "sidecar/$file differs from the source"
done
diff -rq "$source/sidecar/lib" "$sidecar/lib" || fail "sidecar/lib differs from the source"
diff -rq "$source/sidecar/node_modules" "$sidecar/node_modules" | head -n 20 ||
  fail "sidecar/node_modules differs from the source's"
for module in $(node -e 'console.log(Object.keys(require(process.argv[1]).dependencies).join("\n"))' \
  "$source/sidecar/package.json"); do
  [[ -f "$sidecar/node_modules/$module/package.json" ]] || fail "the sidecar's npm package $module is missing"
done

# The menu entry.
desktop="$usr/share/applications/$app_id.desktop"
if [[ -f "$desktop" ]]; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $app_id.desktop"
  entry() { sed -n "/^\[Desktop Entry\]/,/^\[/s/^$1=//p" "$desktop"; }
  [[ $(entry Name) == "NimbusWard Desktop" ]] || fail "the menu entry's Name is '$(entry Name)'"
  exec_line=$(entry Exec)
  is_elf_program "$usr/bin/${exec_line%% *}" || fail "the menu entry runs '$exec_line', which the package lacks"
  [[ $(entry Icon) == "$app_id" ]] || fail "the menu entry's Icon is '$(entry Icon)', not $app_id"
  [[ $(entry StartupNotify) == true ]] || fail "the menu entry lacks StartupNotify=true"
else
  fail "no usr/share/applications/$app_id.desktop"
fi

# The theme icons: a PNG's width and height are the big-endian words at bytes 16 and 20.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for size in 32 128 256; do
  icon="$usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  if [[ -f "$icon" ]]; then
    [[ $(png_size "$icon") == "${size}x${size}" ]] || fail "$(basename "$icon") in ${size}x${size} is $(png_size "$icon")"
  else
    fail "no ${size}x${size} theme icon"
  fi
done
grep -q "<svg" "$usr/share/icons/hicolor/scalable/apps/$app_id.svg" 2>/dev/null || fail "no scalable theme icon"

# Documents.
doc="$usr/share/doc/nimbusward-desktop"
grep -q "^Copyright:" "$doc/copyright" 2>/dev/null || fail "no copyright file in share/doc/nimbusward-desktop"
[[ $(gzip -dc "$doc/changelog.gz" 2>/dev/null | head -n1) == "nimbusward-desktop ($version) "* ]] ||
  fail "share/doc/nimbusward-desktop/changelog.gz does not start with version $version"
gzip -t "$usr/share/man/man1/nimbusward-desktop.1.gz" 2>/dev/null || fail "no manual page"

# Nothing else: no tests, fixtures, benchmarks or other programs.
while IFS= read -r path; do
  case "$path" in
    usr/bin/nimbusward-desktop | usr/share/nimbusward-desktop/* | \
      "usr/share/applications/$app_id.desktop" | usr/share/icons/hicolor/*/apps/"$app_id".* | \
      usr/share/doc/nimbusward-desktop/* | usr/share/man/man1/nimbusward-desktop.1.gz) ;;
    *) fail "unexpected file $path" ;;
  esac
done < <(cd "$root" && find . ! -type d | sed 's|^\./||')

# lintian: errors fail the check, warnings are shown. unpack-message-for-deb-data means
# lintian could not read the unpacked files itself (its pass of `file` over them comes
# back torn now and then on a loaded machine), which says nothing about the package:
# such a run is repeated.
for attempt in 1 2 3; do
  status=0
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || status=$?
  grep -q "unpack-message-for-deb-data" "$work/lintian.log" || break
  echo "lintian could not read the package (run $attempt):"
  cat "$work/lintian.log"
done
cat "$work/lintian.log"
((status == 0)) || fail "lintian reports errors"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "$(basename "$deb"): every file in place, lintian reports no error"
