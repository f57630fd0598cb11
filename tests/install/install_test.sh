#!/usr/bin/env bash
# Installs this build into a staging folder (DESTDIR) and checks that the daemon, devdb, the
# share folder the daemon looks in by default, and the annotated examples are there.
#   install_test.sh BUILD_DIR PREFIX BINDIR DATAROOTDIR DOCDIR
set -euo pipefail
build=$1 prefix=$2 bindir=$3 dataroot=$4 docdir=$5
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
DESTDIR="$stage" cmake --install "$build" >/dev/null
root="$stage$prefix"
for f in "$bindir/lomvirad" "$bindir/devdb"; do
  [ -x "$root/$f" ] || fail "$f is not installed"
done
for f in "$dataroot/lomvirad/install/template/index.html" \
         "$dataroot/lomvirad/install/template/success_activate.html" \
         "$dataroot/lomvirad/install/template/error_activate.html" \
         "$dataroot/lomvirad/install/countries.json" \
         "$docdir/examples/lomvirad.conf.example" "$docdir/examples/brand.conf.example"; do
  [ -f "$root/$f" ] || fail "$f is not installed"
done
# The daemon looks for its share folder where the install put it.
grep -aq "$prefix/$dataroot/lomvirad" "$root/$bindir/lomvirad" ||
  fail "lomvirad's default share folder is not $prefix/$dataroot/lomvirad"
"$root/$bindir/lomvirad" --help | grep -q -- "--config FILE" || fail "the installed lomvirad does not run"
# Without devdb when only the daemon is asked for.
rm -rf "$stage"/*
DESTDIR="$stage" cmake --install "$build" --component daemon >/dev/null
[ -x "$root/$bindir/lomvirad" ] || fail "component daemon: no lomvirad"
[ ! -e "$root/$bindir/devdb" ] || fail "component daemon installs devdb"
echo "install: $(cd "$root" && find . -type f | wc -l) files under $prefix"
