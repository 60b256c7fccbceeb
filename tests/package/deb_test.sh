#!/usr/bin/env bash
# Checks a built .deb: its control fields, the Depends dpkg-shlibdeps
# computed from the linked libraries, its files, that the packaged
# executable runs, and lintian's verdict when lintian is installed.
#   deb_test.sh <package.deb> <version> <app id>
#   deb_test.sh --cpack <build folder> <version> <app id>   builds it first
set -uo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [[ $1 == --cpack ]]; then
  cpack --config "$2/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; exit 1; }
  shift 2
  set -- "$tmp"/out/*.deb "$@"
fi
deb=$1 version=$2 id=$3
fail=0
check() { echo "FAIL: $*" >&2; fail=1; }

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == morvane ]] || check "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || check "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || check "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libsqlite3-0 libcurl4 libcups2 libc6; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || check "Depends lacks $lib: $depends"
done

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/morvane "./usr/share/applications/$id.desktop" "./usr/share/metainfo/$id.metainfo.xml" \
         "./usr/share/icons/hicolor/48x48/apps/$id.png" "./usr/share/icons/hicolor/scalable/apps/$id.svg"; do
  grep -qx -- "$f" <<<"$files" || check "the package lacks $f"
done
grep -E '_test$|_bench$' <<<"$files" && check "the package holds test or benchmark programs"

dpkg-deb -x "$deb" "$tmp/root"
out=$(env -i PATH=/usr/bin:/bin HOME="$tmp/no-home" "$tmp/root/usr/bin/morvane" --version)
[[ $out == "morvane $version" ]] || check "the packaged morvane --version printed '$out'"

if command -v lintian >/dev/null; then
  # A native package has no Debian changelog, which lintian calls an error;
  # anything else it finds fails the check.
  tags=$(lintian --suppress-tags no-changelog "$deb" 2>/dev/null | grep -E '^[EW]: ')
  [[ -z $tags ]] || check "lintian: $tags"
else
  echo "skipped: lintian not installed"
fi
((fail)) || echo "ok: $(basename "$deb"), Depends: $depends"
exit $fail
