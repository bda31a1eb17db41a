#!/usr/bin/env bash
# Sourced by the build scripts from the top of the tree: SOURCE_DATE_EPOCH
# from the last commit's date, unless it is set already or this tree is not
# a git checkout of its own. The module's version text takes its build date
# from it, so two builds of one commit are the same bytes. Run on its own,
# it prints the value a build would use.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
    -h | --help)
      echo "usage: source scripts/source-date.sh   (from the top of the tree: sets SOURCE_DATE_EPOCH)"
      echo "       scripts/source-date.sh          (prints the SOURCE_DATE_EPOCH a build would use)"
      exit 0
      ;;
    ?*) echo "usage: scripts/source-date.sh [--help]" >&2; exit 2 ;;
  esac
  cd "$(dirname "$0")/.." || exit 1
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && command -v git >/dev/null &&
   [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "${SOURCE_DATE_EPOCH:-}"
fi
