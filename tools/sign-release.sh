#!/usr/bin/env bash
# Signs a release of the program for the self-updater and writes the feed that offers it.
#
#   tools/sign-release.sh SECRET_KEY VERSION PACKAGE_URL PROGRAM [FEED]
#
# SECRET_KEY  the minisign secret key whose public key the program was built with
#             (OMBRELAN_UPDATER_PUBKEY); minisign asks for its password when it has one
# VERSION     the release's version, as the program built from this tree reports it (e.g. 0.3.0)
# PACKAGE_URL the https address the program will download PROGRAM from
# PROGRAM     the program file an update replaces (build/ombrelan of `make run`), which must have been
#             built as VERSION (tools/release-version.sh reads the version it carries)
# FEED        where to write the feed (default: latest.json beside PROGRAM); it is published as
#             .../download/desktop/latest/latest.json
#
# The signature (PROGRAM.minisig) carries the trusted comment "version:VERSION", which minisign signs
# together with the file: the program installs a package only when that comment names the version
# the feed offers, so an older signed package cannot be passed off as a newer one.
#
# Optional: OMBRELAN_RELEASE_NOTES (the feed's "notes"), OMBRELAN_RELEASE_TARGET (the feed's platform
# key; default: linux- and this machine's architecture, e.g. linux-x86_64).
set -euo pipefail

usage() {
  sed -n '2,14s/^# \{0,1\}//p' "$0" >&2
  exit 2
}
[[ $# -eq 4 || $# -eq 5 ]] || usage
secret_key=$1 version=$2 package_url=$3 program=$4
feed=${5:-$(dirname -- "$program")/latest.json}

fail() {
  echo "sign-release: $*" >&2
  exit 1
}
number='(0|[1-9][0-9]*)'
identifier='[0-9A-Za-z-]+'
semver="^$number\.$number\.$number(-$identifier(\.$identifier)*)?(\+$identifier(\.$identifier)*)?\$"
[[ $version =~ $semver ]] || fail "\"$version\" is not a version of the form MAJOR.MINOR.PATCH"
[[ $package_url == https://* ]] || fail "the package address must be an https URL"
[[ -f $program ]] || fail "no program file at $program"
[[ -f $secret_key ]] || fail "no secret key at $secret_key"
built_as=$("$(dirname -- "$0")/release-version.sh" "$program" 2>/dev/null) ||
  fail "$program carries no program version: it is not a program built from this tree"
[[ $built_as == "$version" ]] || fail "$program was built as version $built_as, not $version"

case ${OMBRELAN_RELEASE_TARGET:-} in
  "") case $(uname -m) in
        x86_64) target=linux-x86_64 ;;
        aarch64) target=linux-aarch64 ;;
        i?86) target=linux-i686 ;;
        armv7*) target=linux-armv7 ;;
        *) fail "unknown architecture $(uname -m); set OMBRELAN_RELEASE_TARGET" ;;
      esac ;;
  *) target=$OMBRELAN_RELEASE_TARGET ;;
esac

signature="$program.minisig"
rm -f -- "$signature"
minisign -S -s "$secret_key" -m "$program" -x "$signature" -t "version:$version" >&2

VERSION=$version URL=$package_url TARGET=$target SIGNATURE=$signature NOTES=${OMBRELAN_RELEASE_NOTES:-} \
  python3 - "$feed" <<'EOF'
import base64, datetime, json, os, sys

with open(os.environ["SIGNATURE"], "rb") as f:
    signature = base64.b64encode(f.read()).decode("ascii")
feed = {"version": os.environ["VERSION"]}
if os.environ["NOTES"]:
    feed["notes"] = os.environ["NOTES"]
feed["pub_date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
feed["platforms"] = {os.environ["TARGET"]: {"url": os.environ["URL"], "signature": signature}}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(feed, f, indent=2)
    f.write("\n")
EOF
echo "signed $program as version $version; feed written to $feed" >&2
