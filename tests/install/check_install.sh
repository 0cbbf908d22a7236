#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what the desktop
# needs of it: the menu entry (checked with desktop-file-validate), the
# icon in the hicolor theme, and the type of the mail documents.
# Usage: check_install.sh BUILD_DIR. Exit code 77 (skipped) without
# desktop-file-validate (Debian package desktop-file-utils).
set -euo pipefail
build=$1
command -v desktop-file-validate >/dev/null || { echo "desktop-file-validate is not installed"; exit 77; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*"; exit 1; }
entry=$prefix/share/applications/tarvolin.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/tarvolin.svg
types=$prefix/share/mime/packages/tarvolin.xml
for file in "$entry" "$icon" "$types" "$prefix/bin/tarvolin"; do
  [ -f "$file" ] || fail "not installed: ${file#"$prefix"/}"
done

# Errors and warnings alike fail; desktop-file-validate exits 0 on warnings.
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"

value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Name)" = Tarvolin ] || fail "Name is '$(value 'Name')'"
[ -n "$(value 'Name\[zh_CN\]')" ] || fail "no Name[zh_CN]"
# The program takes one mail document: the path of one file.
[ "$(value Exec)" = "tarvolin %f" ] || fail "Exec is '$(value Exec)'"
[ "$(value Icon)" = tarvolin ] || fail "Icon is '$(value Icon)'"
[ -x "$prefix/bin/$(value Exec | cut -d' ' -f1)" ] || fail "Exec names no installed program"

# The icon is an SVG document; the type file is read by the desktop's own tool.
/usr/bin/python3 - "$icon" <<'PY' || fail "the icon is not an SVG document"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
sys.exit(0 if root.tag == '{http://www.w3.org/2000/svg}svg' else 1)
PY
if command -v update-mime-database >/dev/null; then
  update-mime-database "$prefix/share/mime" || fail "update-mime-database refused tarvolin.xml"
  grep -q '^application/x-tarvolin-mail:\*\.tvl$' "$prefix/share/mime/globs" ||
    fail "*.tvl is not registered as application/x-tarvolin-mail"
  grep -qx "MimeType=application/x-tarvolin-mail;" "$entry" || fail "the entry does not open .tvl documents"
fi
echo "installed desktop entry, icon and document type are valid"
