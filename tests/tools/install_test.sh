#!/usr/bin/env bash
# Installs a build into a staging folder and checks what the desktop sees:
# programs, desktop entry, icon, AppStream metainfo (validated), man pages.
# Usage: install_test.sh BUILD_DIR
set -u
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$stage" >"$stage.log" 2>&1; then
  cat "$stage.log"
  rm -f "$stage.log"
  echo "FAIL cmake --install"
  exit 1
fi
rm -f "$stage.log"

for f in bin/tintavo bin/tintavo-cli; do
  [ -x "$stage/$f" ] || fail "$f is not installed"
done
metainfo=share/metainfo/com.velmora.tintavo.metainfo.xml
for f in share/applications/tintavo.desktop share/mime/packages/tintavo.xml \
  share/icons/hicolor/scalable/apps/tintavo.svg "$metainfo" share/man/man1/tintavo.1 share/man/man1/tintavo-cli.1; do
  [ -s "$stage/$f" ] || fail "$f is not installed"
done

# The codec modules are installed, and the installed program opens them from
# its own tree (found relative to the program, not in the build tree).
codecs=$(dirname "$(find "$stage" -path '*/tintavo/codecs/heif.so' | head -1)")
built=$(find "$build/codecs" -maxdepth 1 -name '*.so' | sort)
[ -n "$built" ] || fail "no codec module was built in $build/codecs"
for module in $built; do
  m=$(basename "$module" .so)
  [ -s "$codecs/$m.so" ] || fail "codec module $m.so is not installed"
done
fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)
opened=$(LD_DEBUG=files "$stage/bin/tintavo-cli" info "$fixtures/heif/lossy.heic" 2>&1 >/dev/null |
  grep -o 'file=[^ ]*heif\.so' | head -1)
opened=${opened#file=}
[ -n "$opened" ] && [ "$(realpath "$opened")" = "$(realpath "$codecs/heif.so")" ] ||
  fail "installed tintavo-cli opened '$opened' for HEIF, not $codecs/heif.so"

# The metainfo passes the validator (offline), and names the desktop entry
# and the icon that are installed.
appstreamcli validate --no-net "$stage/$metainfo" >"$stage/validate.txt" 2>&1 || fail "appstreamcli validate: $(cat "$stage/validate.txt")"
grep -qF '<launchable type="desktop-id">tintavo.desktop</launchable>' "$stage/$metainfo" || fail "metainfo launchable"
# The desktop entry names the MIME types of the formats read (from their
# descriptors), those of the codec modules' formats among them.
for type in image/jpeg image/tiff application/dicom image/heic video/x-msvideo image/x-canon-cr2; do
  grep -q "^MimeType=.*$type;" "$stage/share/applications/tintavo.desktop" || fail "desktop entry lacks $type"
done
icon=$(sed -n 's/^Icon=//p' "$stage/share/applications/tintavo.desktop")
[ -s "$stage/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "desktop entry icon '$icon' is not installed"
python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); assert d.documentElement.tagName == "svg"' \
  "$stage/share/icons/hicolor/scalable/apps/tintavo.svg" || fail "icon is not an SVG document"

# The man pages format without a warning.
for page in tintavo tintavo-cli; do
  out=$(LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z "$stage/share/man/man1/$page.1" 2>&1)
  [ -z "$out" ] || fail "man page $page: $out"
done

[ "$failures" -eq 0 ] && echo "staged install complete"
[ "$failures" -eq 0 ]
