#!/usr/bin/env bash
# Checks that the named sources of the module, as compiled, neither allocate
# through operator new nor call anything that raises or catches a C++
# exception (the library's __throw_* helpers behind std::string and
# std::vector among them): in the DLL raising std::bad_alloc takes memory
# too, and overflowed the stack when memory ran out. Nor do they take the
# guard of a lazily initialised static, which under mingw-w64's thread
# model allocates, and failed with a null access in the first call.
#
# usage: check-no-throw.sh NM SOURCE[,SOURCE...] OBJECT...
# (the objects of targets, each also as one list parted by ';' as CMake
# passes them; those of the listed sources are checked)
set -uo pipefail

usage="usage: $0 NM SOURCE[,SOURCE...] OBJECT..."
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  echo "$usage"
  exit 0
fi
if [ $# -lt 3 ]; then
  echo "$usage" >&2
  exit 2
fi
nm=$1
IFS=, read -r -a sources <<<"$2"
shift 2
objects=()
for argument in "$@"; do
  IFS=';' read -r -a parts <<<"$argument"
  objects+=("${parts[@]}")
done
command -v "$nm" >/dev/null || { echo "no-throw check: $nm is not installed" >&2; exit 2; }

# operator new and new[] in every form, the exception runtime, the library's
# throwing helpers, the static's guard.
forbidden='^(_Zn[wa][my]|__cxa_throw|__cxa_rethrow|__cxa_begin_catch|__cxa_allocate_exception|_ZSt[0-9]+__throw_|__cxa_guard_acquire)'
status=0
for source in "${sources[@]}"; do
  object=
  for candidate in "${objects[@]}"; do
    case $(basename "$candidate") in "$source".o | "$source".obj) object=$candidate ;; esac
  done
  if [ -z "$object" ]; then
    echo "no-throw check: no object of $source among those given" >&2
    status=1
    continue
  fi
  found=$("$nm" --undefined-only "$object" | awk '{print $NF}' | grep -E "$forbidden")
  if [ -n "$found" ]; then
    echo "no-throw check: $source uses" $found
    status=1
  fi
done
[ $status -eq 0 ] && echo "no-throw check: ${#sources[@]} sources allocate and fail without exceptions"
exit $status
