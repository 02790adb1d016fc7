#!/bin/sh
# Makes the benchmark's tree of four real copies of a source tree (cp -a: separate files, not
# hard links), with no top-level .gitignore in any copy, so that every search walks all four.
#   bench/make_4x_tree.sh SOURCE DEST      e.g. /work/corpus/linux-6.1 /work/corpus/linux-4x
# An existing DEST/{a,b,c,d} is kept as it is (remove DEST to make it again).
set -eu
src=${1:?source tree}
dest=${2:?destination}
mkdir -p "$dest"
for copy in a b c d; do
  if [ -e "$dest/$copy" ]; then
    echo "$dest/$copy exists: kept" >&2
    continue
  fi
  cp -a "$src" "$dest/$copy.part"
  rm -f "$dest/$copy.part/.gitignore"
  mv "$dest/$copy.part" "$dest/$copy"
done
rm -f "$dest/.gitignore"
du -sh "$dest" >&2
