# Sourced by the build scripts from the top of the tree: SOURCE_DATE_EPOCH
# from the last commit's date, unless it is set already or this tree is not
# a git checkout of its own. The module's version text takes its build date
# from it, so two builds of one commit are the same bytes.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && command -v git >/dev/null &&
   [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
