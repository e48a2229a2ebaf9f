#!/bin/sh
# Writes CHANGELOG.md in the Debian changelog format, compressed: one entry per
# "## VERSION (YYYY-MM-DD)" heading, its list items as the entry's items.
#   debian-changelog.sh <CHANGELOG.md> <changelog.gz> "<maintainer <address>>"
set -eu
awk -v maintainer="$3" '
function close_entry() {
    if (version == "") return
    cmd = "TZ=UTC LC_ALL=C date -R -d " day
    cmd | getline stamp
    close(cmd)
    printf "\n -- %s  %s\n", maintainer, stamp
    first = 0
}
/^## / {
    close_entry()
    version = $2
    day = $3
    gsub(/[()]/, "", day)
    if (printed) printf "\n"
    printf "extern-set (%s) unstable; urgency=medium\n\n", version
    printed = 1
    next
}
version != "" && /^- / { sub(/^- /, ""); printf "  * %s\n", $0; next }
version != "" && /^  [^ ]/ { sub(/^  /, ""); printf "    %s\n", $0; next }
END { close_entry() }
' "$1" | gzip -9n >"$2.new"
mv "$2.new" "$2"
