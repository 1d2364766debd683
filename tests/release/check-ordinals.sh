#!/usr/bin/env bash
# The ordinals of the public headers are the ones the .def files give the
# exports, and every export of a .def file has one.
#   check-ordinals.sh HEADER PREFIX DEF
set -euo pipefail
header=$1 prefix=$2 def=$3
status=0
exports=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*@\([0-9]*\).*/\1 \2/p' "$def")
[ -n "$exports" ] || { echo "check-ordinals: no exports in $def" >&2; exit 1; }
while read -r name ordinal; do
  said=$(sed -n "s/^#define ${prefix}_ORDINAL_${name} \([0-9]*\)\$/\1/p" "$header")
  if [ "$said" != "$ordinal" ]; then
    echo "check-ordinals: $(basename "$def") exports $name @$ordinal; $(basename "$header") says '${said}'" >&2
    status=1
  fi
done <<<"$exports"
declared=$(grep -c "^#define ${prefix}_ORDINAL_" "$header")
if [ "$declared" -ne "$(printf '%s\n' "$exports" | wc -l)" ]; then
  echo "check-ordinals: $(basename "$header") names $declared ordinals, $(basename "$def") exports $(printf '%s\n' "$exports" | wc -l)" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "check-ordinals: $(basename "$header"): $(printf '%s\n' "$exports" | tr '\n' ' ')"
exit "$status"
