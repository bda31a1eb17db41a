#!/usr/bin/env bash
# Makes the release (scripts/release.sh) in a clone of the project's history
# whose last commit is the source tree as it is, and checks what a user
# would get. Each mode cuts a release there first, as docs/releasing.md
# says (the patch number raised, [Unreleased] moved into its dated
# section, committed):
#
#   check-release.sh version-bump SOURCE_DIR
#     a table of trees around that release commit: the commit itself and a
#     later one of documents and tests only are the release, every other
#     (a later commit that changes a shipped file or a dated section, a
#     dated section changed before, uncommitted or untracked files, the
#     placeholder web address, no repository address, unreleased entries,
#     a version without its section, a tag elsewhere, a shallow clone, an
#     archive without .git) is refused with its reason, names --development
#     and leaves dist/ empty. Then the release itself, from the later
#     commit: the zip is named after the new version and is the same bytes
#     as from the release commit, release.sh prints the tag, its programs
#     are stripped, the DLL and the host carry that version in every field
#     of their version blocks (tests/check-dll.sh) while the registration's
#     version text stays as it was, README.txt names the repository, the zip
#     carries SECURITY.md and every text file in it has CR LF line ends.
#     Addresses that would change the code or a saved file's header (a
#     quote, a path, a space, http://) are refused when configuring.
#   check-release.sh unreleased SOURCE_DIR
#     a table of trees after the release and the development version each
#     makes (the next patch, or minor for entries other than Fixed and
#     Security; the project line's own before its section; .dirty for
#     uncommitted changes); then a development build of a tree with an
#     entry under [Unreleased]: the zip, its README.txt and notices and the
#     version blocks' texts bear the pre-release version with the commit,
#     the blocks' fixed part its numbers and their pre-release flag is set,
#     README.txt names no repository, and a second run gives the same bytes.
#   check-release.sh changelog SOURCE_DIR
#     every dated section of SOURCE_DIR's CHANGELOG.md reads as in its
#     release commit (scripts/release-history.sh); and in the clone, a
#     change to a dated section is found and one to [Unreleased] is not.
#     Needs no build.
#   check-release.sh signed SOURCE_DIR WINE_RUNNER WINE_BUILD_DIR
#     signed with a throw-away certificate made here: the unsigned zip is
#     the same bytes as without signing, the signed programs verify, and the
#     signed host loads the signed DLL under Wine and decodes a file as the
#     unsigned pair does; a certificate that cannot be used ends the run with
#     release.sh's own line naming the step and the unsigned zip as
#     complete. Skipped (77) without osslsigncode or openssl.
#
# Every mode is skipped (77) where SOURCE_DIR is no git checkout with its
# full history: a release is made only from one. The maker's addresses are
# test values of a reserved name (maker.test), never a real host's.
# OBJDUMP names mingw-w64's objdump for check-dll.sh.
set -euo pipefail

usage="usage: check-release.sh version-bump SOURCE_DIR
       check-release.sh unreleased SOURCE_DIR
       check-release.sh changelog SOURCE_DIR
       check-release.sh signed SOURCE_DIR WINE_RUNNER WINE_BUILD_DIR"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  version-bump | unreleased | changelog) [ $# -eq 2 ] || { echo "$usage" >&2; exit 2; } ;;
  signed) [ $# -eq 4 ] || { echo "$usage" >&2; exit 2; } ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
mode=$1
source_dir=$(cd "$2" && pwd -P)

if [ "$mode" = signed ]; then
  for tool in osslsigncode openssl; do
    if ! command -v "$tool" >/dev/null; then
      echo "signed release: skipped, $tool is not installed (scripts/install-deps.sh installs it)"
      exit 77
    fi
  done
fi
if [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" != "$source_dir" ]; then
  echo "release check ($mode): skipped, $source_dir is no git checkout: a release is made from a clone with its history"
  exit 77
fi
if [ "$(git -C "$source_dir" rev-parse --is-shallow-repository)" = true ]; then
  echo "release check ($mode): skipped, $source_dir is a shallow clone (git fetch --unshallow gives the history)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The dates come from the commits made here, as in any clone.
unset SOURCE_DATE_EPOCH PNM_WEB_ADDRESS PNM_REPOSITORY_ADDRESS
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
export GIT_AUTHOR_NAME="Release check" GIT_AUTHOR_EMAIL=release-check@maker.test
export GIT_COMMITTER_NAME="Release check" GIT_COMMITTER_EMAIL=release-check@maker.test
# The maker's addresses a published release would carry: test values.
maker=(PNM_WEB_ADDRESS=maker.test PNM_REPOSITORY_ADDRESS=https://maker.test/qel-pnm)

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The sources as they are, without what builds and releases left in them.
copy_tree() {
  mkdir -p "$1"
  tar -C "$source_dir" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$1" -xf -
}

# Each commit made here a minute after the last, from a fixed time, so that
# every run makes the same commits' dates.
commit_time=1798070400
commit_all() {
  local tree=$1 message=$2
  commit_time=$((commit_time + 60))
  git -C "$tree" add -A
  GIT_AUTHOR_DATE=@$commit_time GIT_COMMITTER_DATE=@$commit_time \
    git -C "$tree" -c commit.gpgsign=false commit -q --allow-empty -m "$message"
}

# A clone of SOURCE_DIR's history, its last commit the sources as they are
# (uncommitted changes included): the index starts empty, so the commit
# holds exactly the files copied.
make_repo() {
  local tree=$1
  git clone -q --no-checkout "$source_dir" "$tree"
  git -C "$tree" fetch -q origin HEAD
  git -C "$tree" reset -q --soft FETCH_HEAD
  copy_tree "$tree"
  commit_all "$tree" "The sources under test"
}

project_version() {
  sed -n 's/^project(QEL_PNM VERSION \([0-9][0-9.]*\) .*/\1/p' "$1/CMakeLists.txt"
}

# Empties the copy's [Unreleased] section.
drop_unreleased() {
  awk '/^## \[Unreleased\]/ { print; print ""; skip = 1; next } /^## / { skip = 0 } !skip' \
    "$1/CHANGELOG.md" >"$work/CHANGELOG.md"
  mv "$work/CHANGELOG.md" "$1/CHANGELOG.md"
}

# Adds an entry under a heading of kind (Fixed, Added ...; "-" for none) to
# the copy's [Unreleased] section.
add_entry() {
  local tree=$1 kind=$2 heading=
  [ "$kind" = - ] || heading="\n### $kind\n"
  sed -i "s/^## \[Unreleased\]\$/&\n$heading\n- A change not yet released ($kind)./" "$tree/CHANGELOG.md"
}

# What a patch release changes: the project line and a dated section made
# of [Unreleased], committed. Sets new_version and release_commit.
cut_release() {
  local tree=$1 old major minor patch
  old=$(project_version "$tree")
  IFS=. read -r major minor patch <<<"$old"
  new_version=$major.$minor.$((patch + 1))
  drop_unreleased "$tree"
  sed -i "s/^project(QEL_PNM VERSION $old /project(QEL_PNM VERSION $new_version /" "$tree/CMakeLists.txt"
  sed -i "s/^## \[Unreleased\]\$/&\n\n## [$new_version] - $(date -u -d "@$((commit_time + 60))" +%F)\n\n- A patch release./" \
    "$tree/CHANGELOG.md"
  commit_all "$tree" "Release $new_version"
  release_commit=$(git -C "$tree" rev-parse HEAD)
}

# Back to the release commit, with nothing of a case left.
back_to_release() {
  git -C "$1" reset -q --hard "$release_commit"
  git -C "$1" clean -q -fd
  rm -rf "$1/dist"
  git -C "$1" tag -d "v$new_version" >/dev/null 2>&1 || true
}

# Runs the tree's release script with the option and the environment given
# ("--" between them); its output is shown only when it fails.
release() {
  local tree=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  if ! env "$@" "$tree/scripts/release.sh" "${options[@]}" >"$work/release.log" 2>&1; then
    cat "$work/release.log"
    echo "FAILED: scripts/release.sh ${options[*]}"
    exit 1
  fi
}

unpack() {
  mkdir -p "$2"
  python3 -m zipfile -e "$1" "$2"
}

# The changes each case makes after the release commit, in the tree given.
commit_source_change() {
  echo "// A change after the release." >>"$1/Codecs/PlugIn/PNM/PnmReader.cpp"
  commit_all "$1" "A fix after the release"
}
commit_dated_section_change() {
  sed -i 's/^- A patch release\.$/- A patch release, said otherwise./' "$1/CHANGELOG.md"
  commit_all "$1" "The release's section, changed afterwards"
}
# The release commit itself also rewrites an older version's section.
rewrite_older_section() {
  git -C "$1" reset -q --soft "$release_commit~"
  local oldest
  oldest=$(sed -n 's/^## \[\([0-9.]*\)\] - .*/\1/p' "$1/CHANGELOG.md" | tail -1)
  sed -i "/^## \[$oldest\] - /s/\$/\n\n- An entry written into the dated section later./" "$1/CHANGELOG.md"
  commit_all "$1" "Release $new_version, with an older section rewritten"
}
commit_docs_and_tests() {
  echo "A later word." >>"$1/docs/releasing.md"
  echo "# A later word." >>"$1/tests/check-dll.sh"
  commit_all "$1" "Docs and tests after the release"
}
change_uncommitted() { echo "// Not committed." >>"$1/Codecs/PlugIn/PNM/PnmWriter.cpp"; }
add_untracked() { echo "// Not committed." >"$1/Codecs/PlugIn/PNM/Extra.cpp"; }
commit_unreleased_entry() {
  add_entry "$1" Fixed
  commit_all "$1" "An unreleased change"
}
commit_raised_version() {
  sed -i "s/^project(QEL_PNM VERSION $new_version /project(QEL_PNM VERSION 9.0.0 /" "$1/CMakeLists.txt"
  commit_all "$1" "The version raised without its section"
}
tag_later_commit() {
  commit_docs_and_tests "$1"
  git -C "$1" tag "v$new_version"
}
nothing() { :; }

check_version_bump() {
  local tree=$work/tree
  make_repo "$tree"
  cut_release "$tree"
  local release_line="^release $new_version: commit $release_commit; its tag: v$new_version\$" oldest
  oldest=$(sed -n 's/^## \[\([0-9.]*\)\] - .*/\1/p' "$tree/CHANGELOG.md" | tail -1)
  # name | change after the release commit | environment | where | status | what release.sh says
  # (where: the tree itself, a shallow clone of it, or a copy without .git)
  local cases=(
    "the release commit|nothing|maker|tree|0|$release_line"
    "a later commit of documents and tests|commit_docs_and_tests|maker|tree|0|$release_line"
    "a later commit of a source|commit_source_change|maker|tree|1|later commits changed what ships: Codecs/PlugIn/PNM/PnmReader.cpp; release them as a new version"
    "a later commit of the dated section|commit_dated_section_change|maker|tree|1|\\[$new_version\\]: changed since its release commit"
    "an older dated section rewritten|rewrite_older_section|maker|tree|1|\\[$oldest\\]: changed since its release commit"
    "an uncommitted change|change_uncommitted|maker|tree|1|uncommitted changes: Codecs/PlugIn/PNM/PnmWriter.cpp; commit them first"
    "an untracked file|add_untracked|maker|tree|1|uncommitted changes: Codecs/PlugIn/PNM/Extra.cpp"
    "the placeholder web address|nothing|PNM_REPOSITORY_ADDRESS=https://maker.test/qel-pnm|tree|1|the web address is the placeholder www.example.com"
    "the placeholder web address given|nothing|PNM_WEB_ADDRESS=www.example.com PNM_REPOSITORY_ADDRESS=https://maker.test/qel-pnm|tree|1|the web address is the placeholder www.example.com"
    "no repository address|nothing|PNM_WEB_ADDRESS=maker.test|tree|1|no repository address, so README.txt could not say where to report"
    "an entry under [Unreleased]|commit_unreleased_entry|maker|tree|1|CHANGELOG.md has changes under \\[Unreleased\\]"
    "a version without its section|commit_raised_version|maker|tree|1|no section '## \\[9.0.0\\] - YYYY-MM-DD'"
    "a tag on another commit|tag_later_commit|maker|tree|1|the tag v$new_version names commit"
    "a shallow clone|nothing|maker|shallow|1|this clone is shallow"
    "an archive without .git|nothing|maker SOURCE_DATE_EPOCH=1798070400|archive|1|this tree is no git checkout"
    "an archive without .git or a date|nothing|maker|archive|2|the date of the sources is unknown"
  )
  local row name change environment where status pattern place got settings
  for row in "${cases[@]}"; do
    IFS='|' read -r name change environment where status pattern <<<"$row"
    back_to_release "$tree"
    "$change" "$tree"
    place=$tree
    rm -rf "$work/elsewhere"
    case $where in
      shallow) git clone -q --depth 1 "file://$tree" "$work/elsewhere"; place=$work/elsewhere ;;
      archive) mkdir "$work/elsewhere"; git -C "$tree" archive HEAD | tar -x -C "$work/elsewhere"; place=$work/elsewhere ;;
    esac
    settings=()
    [ "${environment%% *}" != maker ] || { settings=("${maker[@]}"); environment=${environment#maker}; }
    # shellcheck disable=SC2206  # the row's settings are words
    settings+=($environment)
    # What --check says, then what a release says and leaves.
    got=0
    env "${settings[@]}" "$place/scripts/release.sh" --check >"$work/check.log" 2>&1 || got=$?
    [ "$got" = "$status" ] || fail "$name: release.sh --check exits $got, expected $status: $(cat "$work/check.log")"
    grep -Eq -- "$pattern" "$work/check.log" || fail "$name: release.sh --check does not say '$pattern': $(cat "$work/check.log")"
    [ "$status" != 0 ] || continue
    got=0
    env "${settings[@]}" "$place/scripts/release.sh" >"$work/refused.log" 2>&1 || got=$?
    [ "$got" = "$status" ] || fail "$name: release.sh exits $got, expected $status: $(cat "$work/refused.log")"
    grep -Eq -- "$pattern" "$work/refused.log" || fail "$name: the refusal does not say '$pattern': $(cat "$work/refused.log")"
    if [ "$status" = 1 ]; then
      grep -q -- "--development" "$work/refused.log" || fail "$name: the refusal does not name --development"
    fi
    tail -1 "$work/refused.log" | grep -q "^release.sh: failed while checking the tree (status $status); complete: nothing\$" ||
      fail "$name: the refusal's last line is not release.sh's own: $(tail -1 "$work/refused.log")"
    [ -z "$(ls "$place/dist" 2>/dev/null)" ] || fail "$name: the refused release left files in dist/: $(ls "$place/dist")"
  done

  # Addresses that would change the code or a saved file's header: the
  # configuration refuses them. (web address | repository | what it says)
  local bad_addresses=(
    'maker"test|https://maker.test/qel-pnm|PNM_WEB_ADDRESS must be a bare host name'
    'maker.test/path|https://maker.test/qel-pnm|PNM_WEB_ADDRESS must be a bare host name'
    'maker.test|https://maker.test/qel pnm|PNM_REPOSITORY_ADDRESS must be empty or an https:// address'
    'maker.test|http://maker.test/qel-pnm|PNM_REPOSITORY_ADDRESS must be empty or an https:// address'
  )
  local web repository
  back_to_release "$tree"
  for row in "${bad_addresses[@]}"; do
    IFS='|' read -r web repository pattern <<<"$row"
    if PNM_WEB_ADDRESS=$web PNM_REPOSITORY_ADDRESS=$repository "$tree/scripts/release.sh" >"$work/refused.log" 2>&1; then
      fail "release.sh released with PNM_WEB_ADDRESS='$web' PNM_REPOSITORY_ADDRESS='$repository'"
    fi
    grep -q "$pattern" "$work/refused.log" || fail "the address '$web' '$repository' is not refused with '$pattern'"
    tail -1 "$work/refused.log" | grep -q "^release.sh: failed while configuring the release build" ||
      fail "the refused address does not end on release.sh's own line: $(tail -1 "$work/refused.log")"
  done

  # The release, from the release commit and from a later commit of
  # documents and tests: one version, one build.
  back_to_release "$tree"
  release "$tree" -- "${maker[@]}"
  local name=QEL_PNM-$new_version-win64
  local zip=$tree/dist/$name.zip
  if [ ! -f "$zip" ]; then
    fail "no zip named after version $new_version:" "$(ls "$tree/dist")"
    return
  fi
  cp "$zip" "$work/at-the-release.zip"
  commit_docs_and_tests "$tree"
  release "$tree" -- "${maker[@]}"
  cmp -s "$zip" "$work/at-the-release.zip" || fail "the release made from a later commit of documents differs"
  grep -qF "git tag -a v$new_version -m \"QEL PNM Codec $new_version\" $release_commit" "$work/release.log" ||
    fail "release.sh does not print the tag to make: $(tail -3 "$work/release.log")"

  unpack "$zip" "$work/unpacked"
  # Both programs ship without symbols or debugging sections.
  local program
  for program in QEL_PNM.dll PlugInHost.exe; do
    if ! "${OBJDUMP:-x86_64-w64-mingw32-objdump}" -t "$work/unpacked/$program" | grep -qx 'no symbols' ||
       "${OBJDUMP:-x86_64-w64-mingw32-objdump}" -h "$work/unpacked/$program" | grep -q '\.debug'; then
      fail "$program in the zip is not stripped"
    fi
  done
  local header=$tree/build/release/Codecs/PlugIn/PNM/generated/PnmVersion.h
  grep -qx "#define PNM_VERSION_PATCH ${new_version##*.}" "$header" || fail "the version header does not carry patch ${new_version##*.}"
  grep -qx "#define PNM_VERSION_TEXT \"$new_version\"" "$header" || fail "the version header does not carry the text $new_version"
  grep -qx '#define PNM_VERSION_SUFFIX ""' "$header" || fail "the release's version header carries a suffix"
  # Every field of the version block against the bumped version, and the
  # registration's text still naming major and minor only.
  bash "$source_dir/tests/check-dll.sh" "$work/unpacked/QEL_PNM.dll" "$tree/Codecs/PlugIn/PNM/QEL_PNM.def" "$header" \
    "$work/unpacked/PlugInHost.exe" ||
    fail "check-dll.sh on the DLL of version $new_version"
  # Where a user reports to, and the documents a Windows editor shows.
  grep -qF "https://maker.test/qel-pnm" "$work/unpacked/README.txt" || fail "README.txt does not name the repository"
  grep -qF "Web: maker.test." "$work/unpacked/README.txt" || fail "README.txt does not give the web address"
  cmp -s <(tr -d '\r' <"$work/unpacked/SECURITY.md") "$tree/SECURITY.md" || fail "the zip's SECURITY.md is not the repository's"
  local document
  for document in CHANGELOG.md LICENSE.txt README.txt SECURITY.md THIRD-PARTY-NOTICES.txt; do
    python3 -c 'import sys; d = open(sys.argv[1], "rb").read()
sys.exit(0 if d.endswith(b"\r\n") and d.count(b"\n") == d.count(b"\r\n") and b"\r\r" not in d else 1)' \
      "$work/unpacked/$document" || fail "$document in the zip does not have CR LF line ends throughout"
  done
}

# The changes of the development-version table, after the release commit.
commit_entries() {
  local tree=$1 kind
  shift
  for kind in "$@"; do add_entry "$tree" "$kind"; done
  commit_all "$tree" "Unreleased changes: $*"
}
commit_fixed() { commit_entries "$1" Fixed; }
commit_security() { commit_entries "$1" Security; }
commit_fixed_and_security() { commit_entries "$1" Fixed Security; }
commit_fixed_and_added() { commit_entries "$1" Fixed Added; }
commit_changed() { commit_entries "$1" Changed; }
commit_unheaded() { commit_entries "$1" -; }
commit_next_minor_started() {
  sed -i "s/^project(QEL_PNM VERSION $new_version /project(QEL_PNM VERSION 7.1.0 /" "$1/CMakeLists.txt"
  commit_entries "$1" Added
}
commit_fixed_uncommitted_source() {
  commit_fixed "$1"
  change_uncommitted "$1"
}

check_unreleased() {
  local tree=$work/tree
  make_repo "$tree"
  cut_release "$tree"
  local major minor patch
  IFS=. read -r major minor patch <<<"$new_version"
  local next_patch=$major.$minor.$((patch + 1)) next_minor=$major.$((minor + 1)).0
  # name | change after the release commit | the next version | the build metadata's end
  local cases=(
    "the release commit itself|nothing|$next_patch|"
    "a later commit of a source, no entry|commit_source_change|$next_patch|"
    "a Fixed entry|commit_fixed|$next_patch|"
    "a Security entry|commit_security|$next_patch|"
    "Fixed and Security entries|commit_fixed_and_security|$next_patch|"
    "Fixed and Added entries|commit_fixed_and_added|$next_minor|"
    "a Changed entry|commit_changed|$next_minor|"
    "an entry under no heading|commit_unheaded|$next_minor|"
    "the project line raised before its section|commit_next_minor_started|7.1.0|"
    "an uncommitted change|commit_fixed_uncommitted_source|$next_patch|.dirty"
  )
  local row name change next ending want
  for row in "${cases[@]}"; do
    IFS='|' read -r name change next ending <<<"$row"
    back_to_release "$tree"
    "$change" "$tree"
    # The commit's time and its first 12 hex digits.
    want="$next-dev.$(date -u -d "@$(git -C "$tree" log -1 --format=%ct)" +%Y%m%dT%H%M%S)"
    want+="+$(git -C "$tree" rev-parse HEAD | cut -c1-12)$ending"
    "$tree/scripts/release.sh" --check >"$work/check.log" 2>&1 || true
    grep -qxF "a development build: $want" "$work/check.log" ||
      fail "$name: release.sh --check does not name the development build $want: $(cat "$work/check.log")"
  done

  # A development build of a tree with an unreleased fix, as a branch has.
  back_to_release "$tree"
  commit_fixed "$tree"
  local version
  version=$next_patch-dev.$(date -u -d "@$(git -C "$tree" log -1 --format=%ct)" +%Y%m%dT%H%M%S)
  version+=+$(git -C "$tree" rev-parse HEAD | cut -c1-12)
  release "$tree" --development
  local name=QEL_PNM-$version-win64
  if [ "$(ls "$tree/dist")" != "$(printf '%s\n' "$name.zip" "$name.zip.sha256")" ]; then
    fail "dist/ holds '$(ls "$tree/dist" | tr '\n' ' ')', want only $name.zip and its .sha256"
    return
  fi
  cp "$tree/dist/$name.zip" "$work/first.zip"
  unpack "$tree/dist/$name.zip" "$work/unpacked"
  head -1 "$work/unpacked/README.txt" | grep -qF "QEL PNM Codec $version " ||
    fail "README.txt does not open with the development version: $(head -1 "$work/unpacked/README.txt")"
  head -1 "$work/unpacked/THIRD-PARTY-NOTICES.txt" | grep -qF "QEL PNM Codec $version" ||
    fail "the notices do not name the development version: $(head -1 "$work/unpacked/THIRD-PARTY-NOTICES.txt")"
  grep -qF "(none: a build made without one" "$work/unpacked/README.txt" ||
    fail "README.txt of a development build without a repository address does not say it names none"
  local header=$tree/build/release/Codecs/PlugIn/PNM/generated/PnmVersion.h
  grep -qx "#define PNM_VERSION_TEXT \"$next_patch\"" "$header" || fail "the version header does not carry $next_patch"
  grep -qx "#define PNM_VERSION_SUFFIX \"${version#"$next_patch"}\"" "$header" ||
    fail "the version header does not carry the suffix ${version#"$next_patch"}"
  # The version blocks: the next version's numbers in the fixed part, the
  # whole version in their texts, the pre-release flag.
  bash "$source_dir/tests/check-dll.sh" "$work/unpacked/QEL_PNM.dll" "$tree/Codecs/PlugIn/PNM/QEL_PNM.def" "$header" \
    "$work/unpacked/PlugInHost.exe" || fail "check-dll.sh on the development build"
  release "$tree" --development
  cmp -s "$work/first.zip" "$tree/dist/$name.zip" || fail "two development builds of one commit differ"
}

check_changelog() {
  # The project's own history: each dated section against its release commit.
  local status=0
  (cd "$source_dir" && bash scripts/release-history.sh) >"$work/history.log" 2>&1 || status=$?
  cat "$work/history.log"
  [ $status -eq 0 ] || fail "a dated section of CHANGELOG.md reads otherwise than in its release commit"
  local version
  while read -r version; do
    grep -q "^\[$version\]: as in its release commit" "$work/history.log" || fail "[$version] was not checked"
  done < <(sed -n 's/^## \[\([0-9.]*\)\] - .*/\1/p' "$source_dir/CHANGELOG.md")

  # In a clone: a change to a dated section is found, one to [Unreleased] not.
  local tree=$work/tree
  make_repo "$tree"
  cut_release "$tree"
  # name | change | status | what release-history.sh says
  local cases=(
    "the release commit|nothing|0|^\\[$new_version\\]: as in its release commit ${release_commit:0:12}\$"
    "an entry under [Unreleased]|commit_unreleased_entry|0|^\\[$new_version\\]: as in its release commit"
    "the dated section changed later|commit_dated_section_change|1|^\\[$new_version\\]: changed since its release commit ${release_commit:0:12}"
    "an older section rewritten by the release|rewrite_older_section|1|: changed since its release commit"
    "the dated section changed, uncommitted|change_dated_section_uncommitted|1|^\\[$new_version\\]: changed since"
  )
  local row name change want pattern got
  for row in "${cases[@]}"; do
    IFS='|' read -r name change want pattern <<<"$row"
    back_to_release "$tree"
    "$change" "$tree"
    got=0
    (cd "$tree" && bash scripts/release-history.sh) >"$work/history.log" 2>&1 || got=$?
    [ "$got" = "$want" ] || fail "$name: release-history.sh exits $got, expected $want: $(cat "$work/history.log")"
    grep -Eq -- "$pattern" "$work/history.log" || fail "$name: release-history.sh does not say '$pattern': $(cat "$work/history.log")"
  done
}
change_dated_section_uncommitted() {
  sed -i 's/^- A patch release\.$/- A patch release, said otherwise./' "$1/CHANGELOG.md"
}

# The test PPM: 2 x 1 pixels, red and blue, so that a swapped channel shows.
write_sample() {
  printf 'P6\n2 1\n255\n\377\000\000\000\000\377' >"$1"
}

# Loads the package's DLL with the package's host under Wine, from inside
# the package's folder as a user would, and decodes the sample.
run_package() {
  local folder=$1 runner=$2
  write_sample "$folder/sample.ppm"
  (cd "$folder" && "$runner" PlugInHost.exe QEL_PNM.dll info >info.txt 2>&1) ||
    { fail "PlugInHost.exe info in $folder:" "$(cat "$folder/info.txt")"; return; }
  grep -q '^module files: *QEL_PNM.dll' "$folder/info.txt" || fail "PlugInHost.exe info in $folder printed: $(cat "$folder/info.txt")"
  (cd "$folder" && "$runner" PlugInHost.exe QEL_PNM.dll decode sample.ppm sample.bmp >decode.txt 2>&1) ||
    { fail "PlugInHost.exe decode in $folder:" "$(cat "$folder/decode.txt")"; return; }
  # The BMP's one row, blue-green-red: red, then blue.
  python3 - "$folder/sample.bmp" <<'PY' || fail "the decoded sample in $folder shows other pixels"
import struct, sys
data = open(sys.argv[1], "rb").read()
(offset,) = struct.unpack_from("<I", data, 10)
sys.exit(0 if data[offset:offset + 6] == b"\0\0\xff\xff\0\0" else 1)
PY
}

check_signed() {
  local runner=$1
  export PNM_WINE_BUILD_DIR=$2
  local tree=$work/tree
  make_repo "$tree"
  cut_release "$tree"
  local name=QEL_PNM-$new_version-win64

  release "$tree" -- "${maker[@]}"
  cp "$tree/dist/$name.zip" "$work/plain.zip"

  # A throw-away code-signing certificate, valid for a day.
  mkdir "$work/signer"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=QEL PNM throw-away test signer" \
    -addext extendedKeyUsage=codeSigning -keyout "$work/signer/key.pem" -out "$work/signer/cert.pem" 2>/dev/null
  release "$tree" -- "${maker[@]}" PNM_SIGN_CERT="$work/signer/cert.pem" PNM_SIGN_KEY="$work/signer/key.pem"
  # Without a time-stamp server the signatures expire with the certificate.
  grep -q "warning: no PNM_SIGN_TIMESTAMP_URL" "$work/release.log" ||
    fail "signing without a time-stamp server gave no warning"

  cmp -s "$work/plain.zip" "$tree/dist/$name.zip" || fail "signing changed the unsigned zip"
  [ -f "$tree/dist/$name-signed.zip" ] || { fail "no $name-signed.zip"; return; }
  (cd "$tree/dist" && sha256sum --quiet -c "$name-signed.zip.sha256") || fail "the signed zip's checksum"

  local unsigned="$work/unsigned package" signed="$work/signed package" file
  unpack "$tree/dist/$name.zip" "$unsigned"
  unpack "$tree/dist/$name-signed.zip" "$signed"
  [ "$(ls "$unsigned")" = "$(ls "$signed")" ] || fail "the two zips hold different files"
  for file in CHANGELOG.md LICENSE.txt README.txt SECURITY.md THIRD-PARTY-NOTICES.txt; do
    cmp -s "$unsigned/$file" "$signed/$file" || fail "$file differs between the signed and the unsigned zip"
  done
  for file in QEL_PNM.dll PlugInHost.exe; do
    osslsigncode verify -CAfile "$work/signer/cert.pem" -in "$signed/$file" >"$work/verify.txt" 2>&1 ||
      fail "the signature of $file does not verify:" "$(tail -3 "$work/verify.txt")"
    if osslsigncode verify -in "$unsigned/$file" >/dev/null 2>&1; then
      fail "the unsigned zip's $file carries a signature"
    fi
  done

  run_package "$unsigned" "$runner"
  run_package "$signed" "$runner"
  cmp -s "$unsigned/sample.bmp" "$signed/sample.bmp" || fail "the signed DLL decodes the sample differently"

  # A certificate osslsigncode cannot use: the run fails on release.sh's own
  # last line, which names the step and the unsigned zip as complete.
  echo "not a certificate" >"$work/signer/broken.pem"
  if env "${maker[@]}" PNM_SIGN_CERT="$work/signer/broken.pem" PNM_SIGN_KEY="$work/signer/key.pem" \
       "$tree/scripts/release.sh" >"$work/broken.log" 2>&1; then
    fail "release.sh signed with a broken certificate"
  fi
  tail -1 "$work/broken.log" |
    grep -q "^release.sh: failed while signing the programs (status [0-9]*); complete: dist/$name.zip and its .sha256\$" ||
    fail "a failed signing does not end on release.sh's own line: $(tail -3 "$work/broken.log")"
}

case $mode in
  version-bump) check_version_bump ;;
  unreleased) check_unreleased ;;
  changelog) check_changelog ;;
  signed) check_signed "$3" "$4" ;;
esac
if [ $failures -ne 0 ]; then
  echo "release check ($mode): $failures failed"
  exit 1
fi
echo "release check ($mode): passed"
