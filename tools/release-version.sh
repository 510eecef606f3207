#!/usr/bin/env bash
# Prints the version a program file was built as: the text of its ".ombrelan_version" section, which
# the build writes from the project version (cmake/version_stamp.cmake). Fails, saying so, for a file that
# carries no such version (not a program of this project, or not a program at all).
#
#   tools/release-version.sh PROGRAM
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: tools/release-version.sh PROGRAM" >&2; exit 2; }
program=$1
[[ -f $program ]] || { echo "release-version: no file at $program" >&2; exit 1; }
# readelf lists each string of the section on one line: "  [     0]  0.3.0".
dump=$(LC_ALL=C readelf --string-dump=.ombrelan_version "$program" 2>/dev/null) || dump=
version=$(printf '%s\n' "$dump" | sed -n 's/^ *\[ *[0-9a-f]*\]  //p')
if [[ -z $version || $version == *$'\n'* ]]; then
  echo "release-version: $program carries no program version" >&2
  exit 1
fi
printf '%s\n' "$version"
