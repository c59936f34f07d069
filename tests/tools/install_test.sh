#!/usr/bin/env bash
# Installs a build into a staging folder and checks what the desktop sees:
# programs, desktop entry (validated), icon, AppStream metainfo (validated),
# man pages, the thumbnailer entry and the Qt image-format plugin.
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

# The desktop entry passes desktop-file-validate (hints are not errors).
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$stage/share/applications/tintavo.desktop" >"$stage/dfv.txt" 2>&1 ||
    fail "desktop-file-validate: $(cat "$stage/dfv.txt")"
else
  fail "desktop-file-validate is not installed (desktop-file-utils)"
fi

# The thumbnailer entry, where freedesktop.org file managers look for
# thumbnailers (share/thumbnailers), names a program that is installed and
# the field codes of input, output and size, and lists the MIME types read.
# It is not a desktop entry, so its format is checked here.
thumbnailer=$stage/share/thumbnailers/tintavo.thumbnailer
if [ -s "$thumbnailer" ]; then
  [ "$(head -1 "$thumbnailer")" = "[Thumbnailer Entry]" ] || fail "thumbnailer: first line is not [Thumbnailer Entry]"
  try_exec=$(sed -n 's/^TryExec=//p' "$thumbnailer")
  [ -x "$stage/bin/$try_exec" ] || fail "thumbnailer: TryExec '$try_exec' is not installed in bin"
  grep -qx 'Exec=tintavo-cli thumbnail %i %o %s' "$thumbnailer" || fail "thumbnailer: Exec line"
  for type in application/dicom image/emf image/vnd.adobe.photoshop image/x-adobe-dng image/tiff; do
    grep -q "^MimeType=\(.*;\)\?$type;" "$thumbnailer" || fail "thumbnailer lacks $type"
  done
  bad=$(grep -v '^\[Thumbnailer Entry\]$' "$thumbnailer" | grep -v '^\(TryExec\|Exec\|MimeType\)=' | grep -v '^$')
  [ -z "$bad" ] || fail "thumbnailer: unexpected lines: $bad"
else
  fail "share/thumbnailers/tintavo.thumbnailer is not installed"
fi

# The Qt plugin sits in Qt's plugin layout under the prefix (the very folder
# Qt searches when the prefix is Qt's own), and Qt programs load it from there.
qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || /usr/lib/qt6/bin/qtpaths --query QT_INSTALL_PLUGINS)
qt_prefix=$(qtpaths6 --query QT_INSTALL_PREFIX 2>/dev/null || /usr/lib/qt6/bin/qtpaths --query QT_INSTALL_PREFIX)
plugins=$stage/${qt_plugins#"$qt_prefix"/}
if [ -s "$plugins/imageformats/libqtintavo.so" ]; then
  plugin_test=$build/tests/qtplugin/qtplugin_tests
  if [ -x "$plugin_test" ]; then
    QT_PLUGIN_PATH=$plugins QT_QPA_PLATFORM=offscreen "$plugin_test" \
      --gtest_filter='Formats/PluginRead.MatchesTheCommandLineTool/DicomFrames' >"$stage/plugin.txt" 2>&1 ||
      fail "the installed plugin does not read a DICOM: $(tail -20 "$stage/plugin.txt")"
  fi
else
  fail "the Qt plugin is not installed in ${qt_plugins#"$qt_prefix"/}/imageformats"
fi

# The man pages format without a warning.
for page in tintavo tintavo-cli; do
  out=$(LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z "$stage/share/man/man1/$page.1" 2>&1)
  [ -z "$out" ] || fail "man page $page: $out"
done

[ "$failures" -eq 0 ] && echo "staged install complete"
[ "$failures" -eq 0 ]
