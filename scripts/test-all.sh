#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the Windows DLL's
# suite under Wine, the native suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, under ThreadSanitizer and with the row
# kernels' portable path alone (as processors without x86 vectors build
# it, so that path is compiled and tested too), a short run of every
# fuzz target on top of its seed corpus (FUZZ_SECONDS, 60 by default), the
# release made twice from the committed tree to see that it is the same
# bytes, and the layout of the C++ files; at its end, every test that was
# skipped, in every preset, with its reason (as a plain user, the tests that
# need root among them).
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  -h | --help)
    echo "usage: test-all.sh  (no arguments; FUZZ_SECONDS=N sets the fuzz run, TEST_JOBS=N the tests run at once)"
    exit 0
    ;;
  ?*) echo "usage: test-all.sh  (no arguments)" >&2; exit 2 ;;
esac
scripts/install-deps.sh --clang
jobs=${TEST_JOBS:-$(nproc)}

presets=(native windows native-asan native-tsan native-portable)
for preset in "${presets[@]}"; do
  echo "== $preset"
  scripts/build.sh "$preset"
  # Each test's verdict and output, for the skipped tests' reasons below
  # (whole: ctest keeps only the first KiB of a test it did not fail).
  rm -f "build/$preset/test-results.xml"
  ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/build/$preset/test-results.xml" \
    --test-output-size-passed 1048576
done

echo "== fuzz smoke run"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

echo "== reproducible release"
scripts/check-reproducible.sh

echo "== format"
scripts/check-format.sh

# ctest counts a skipped test as passed and names it only in its preset's
# run; here they are together, each with the reason it gave: GoogleTest's
# text after "Skipped", or a script's last line before its status 77.
echo "== skipped tests"
if [ "$(id -u)" != 0 ]; then
  echo "not root: the tests that need root (users, mounts, cgroups, immutable folders) skip; run as root to run them"
fi
python3 - "${presets[@]}" <<'PYTHON'
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            words = []
            for following in lines[i + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                words.append(following)
            if words:
                return " ".join(words)
    return lines[-1] if lines else "(it gave no reason)"


skipped = []
passed = failed = 0
for preset in sys.argv[1:]:
    for case in ElementTree.parse(f"build/{preset}/test-results.xml").getroot().iter("testcase"):
        if case.find("skipped") is not None:
            skipped.append(f"{preset}: {case.get('name')}: {reason(case.findtext('system-out') or '')}")
        elif case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        else:
            passed += 1
for line in skipped:
    print(line)
print(f"{len(skipped)} skipped" if skipped else "none skipped")
# The whole run's count, every preset's ctest together.
print(f"tests: {passed} passed, {failed} failed, {len(skipped)} skipped")
PYTHON
