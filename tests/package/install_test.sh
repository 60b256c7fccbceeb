#!/usr/bin/env bash
# `cmake --install` into a throw-away root puts every file at its standard
# path and nothing else there; the desktop entry and the metainfo pass their
# validators (each skipped, saying so, when its tool is missing).
#   install_test.sh <build folder> <app id>
set -uo pipefail
build=$1 id=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() { echo "FAIL: $*" >&2; fail=1; }

DESTDIR=$tmp/root cmake --install "$build" --prefix /usr >"$tmp/log" 2>&1 ||
  { cat "$tmp/log" >&2; exit 1; }
root=$tmp/root/usr
want=(bin/morvane "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml"
      "share/icons/hicolor/scalable/apps/$id.svg" share/doc/morvane/copyright share/man/man1/morvane.1.gz)
for s in 16 22 24 32 48 64 128 256 512; do want+=("share/icons/hicolor/${s}x$s/apps/$id.png"); done
for f in "${want[@]}"; do [[ -f $root/$f ]] || check "missing /usr/$f"; done
[[ -x $root/bin/morvane ]] || check "/usr/bin/morvane is not executable"
got=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
extra=$(comm -13 <(printf '%s\n' "${want[@]}" | sort) <(echo "$got"))
[[ -z $extra ]] || check "installed beyond the app's files: $extra"
for s in 16 22 24 32 48 64 128 256 512; do
  size=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "not a PNG")' \
    "$root/share/icons/hicolor/${s}x$s/apps/$id.png")
  [[ $size == "${s}x$s" ]] || check "${s}x$s icon is $size"
done

desktop=$root/share/applications/$id.desktop
grep -qx "Icon=$id" "$desktop" || check "the desktop entry does not name the icon $id"
grep -qx "Exec=morvane %u" "$desktop" || check "the desktop entry does not pass a URL"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || check "desktop-file-validate"
else
  echo "skipped: desktop-file-validate not installed (desktop-file-utils)"
fi
meta=$root/share/metainfo/$id.metainfo.xml
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --strict "$meta" || check "appstreamcli validate"
  grep -q "<release version=\"$(cd "$root/bin" && ./morvane --version | cut -d' ' -f2)\"" "$meta" ||
    check "the metainfo's release is not the app's version"
else
  echo "skipped: appstreamcli not installed (appstream)"
fi
((fail)) || echo "ok: installed files in place and valid"
exit $fail
