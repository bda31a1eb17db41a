#!/usr/bin/env bash
# Which commit is each release, read from the history of CHANGELOG.md.
# Sourced by release.sh from the top of a git checkout with its full
# history; run on its own, it checks every dated section and prints one line
# for each: its version, its release commit and whether the section still
# reads as it did there (exit 1 if one does not, 2 without the history).
#
# A version's release is the commit that dated its section (the oldest
# commit that wrote its heading `## [X.Y.Z] - YYYY-MM-DD`), and a dated
# section never changes afterwards. Two sections changed after they were
# dated, before this was checked; each is taken as it read after its last
# change, which commit is therefore that version's release:
#   1.2.0  dated in c514027 (as 2026-12-23), its date and entries changed in
#          923288f, 699f960 and 38e6575;
#   1.3.0  dated in 202c5fd, entries added in 1e6a409, 1303582, 23d09b3 and
#          60eb53e.
# No later version may be added here: a section that needs another word
# after its release gets it in a later version's section.
release_baseline="1.2.0 38e6575b050f31571adcd96d5af6f43efc37926d
1.3.0 60eb53ea49ee0ae490d502758e91e0f117053843"

# The lines of VERSION's dated section in the changelog text on stdin: its
# heading and everything up to the next section's heading.
changelog_section() {
  awk -v version="$1" 'index($0, "## [" version "] - ") == 1 { inside = 1; print; next }
    /^## / { inside = 0 } inside'
}

# The versions with a dated section in the changelog text on stdin.
dated_versions() {
  sed -n 's/^## \[\([0-9][0-9.]*\)\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$/\1/p'
}

# The full hash of VERSION's release commit among HEAD's ancestors, or
# nothing when no commit dated it there.
release_commit() {
  local version=$1 baseline
  baseline=$(awk -v version="$version" '$1 == version { print $2 }' <<<"$release_baseline")
  if [ -n "$baseline" ]; then
    git merge-base --is-ancestor "$baseline" HEAD 2>/dev/null && echo "$baseline"
    return 0
  fi
  # Oldest first, parents before children; a merge's own changes are not
  # looked at, so the first to write the heading is a commit of its own.
  local pattern="^## \\[${version//./\\.}\\] - "
  git log --topo-order --reverse --format=%H -G"$pattern" -- CHANGELOG.md | head -1
}

# Checks every dated section of CHANGELOG.md in the working tree against
# its release commit; prints a line per section and returns 1 if one has
# changed or has no release commit in this history.
check_dated_sections() {
  local version commit status=0
  while read -r version; do
    commit=$(release_commit "$version")
    if [ -z "$commit" ]; then
      echo "[$version]: no commit of this history dated it (a clone with the full history has it)"
      status=1
    elif ! cmp -s <(git show "$commit:CHANGELOG.md" | changelog_section "$version") \
                  <(changelog_section "$version" <CHANGELOG.md); then
      echo "[$version]: changed since its release commit ${commit:0:12}; a dated section never changes"
      status=1
    else
      echo "[$version]: as in its release commit ${commit:0:12}"
    fi
  done < <(dated_versions <CHANGELOG.md)
  return $status
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
    -h | --help)
      echo "usage: scripts/release-history.sh   (checks that every dated section of CHANGELOG.md reads as in the"
      echo "                                      commit that dated it; needs a clone with its full history)"
      exit 0
      ;;
    ?*) echo "usage: scripts/release-history.sh [--help]" >&2; exit 2 ;;
  esac
  cd "$(dirname "$0")/.." || exit 1
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" != "$(pwd -P)" ]; then
    echo "release-history.sh: $(pwd) is no git checkout: the changelog's history is not here" >&2
    exit 2
  fi
  if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    echo "release-history.sh: a shallow clone lacks the history; git fetch --unshallow first" >&2
    exit 2
  fi
  check_dated_sections
fi
