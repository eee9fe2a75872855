#!/usr/bin/env bash
# Builds the project twice more and runs the tests there:
#   build-asan: AddressSanitizer and UndefinedBehaviorSanitizer, the whole suite;
#   build-tsan: ThreadSanitizer, the unit tests and the integration tests that
#               run tasks and threads side by side (conversation, hostile,
#               lookups, direct resolver queries and stalled output).
# The integration tests get RESCHECK_BIN from CTest, so they drive the
# sanitized client. Every report is written to a file of its own under
# <build>/sanitizer-reports/ instead of standard error: the client's standard
# error is part of what the tests check, and a report from a client whose test
# looks only at its output would otherwise go unnoticed. Any report, or any
# failing test, fails the script.
#
# Both builds use g++ 12 (SANITIZE_CXX overrides it); clang 14 cannot build
# the unit tests, which capture structured bindings in lambdas. Under g++
# -Wmaybe-uninitialized is off, as the sanitizers' instrumentation makes it
# report std::function members inside <regex> that are always set; and for
# TSan so is -Wtsan, which refuses std::atomic_thread_fence: Asio fences only
# around handlers that its scheduler already hands over under a mutex, so
# TSan sees the order without modelling the fence.
#
# Leak checking stays on. The client ends with _exit on purpose, which skips
# the leak check at exit, so it reports no leaks whatever it holds at the end;
# the unit tests end normally and are checked in full.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
jobs="$(nproc)"

configure() {  # build dir, sanitizers, compiler
  if [ ! -f "$1/build.ninja" ]; then
    local flags=""
    case "$(basename "$3")" in g++*) flags="-Wno-maybe-uninitialized" ;; esac
    case "$(basename "$3"):$2" in g++*:thread) flags="$flags -Wno-tsan" ;; esac
    cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$3" \
      -DCMAKE_CXX_FLAGS="$flags" -DRESCHECK_SANITIZE="$2" -DRESCHECK_BENCH=OFF >/dev/null
  fi
  cmake --build "$1" -- -j"$jobs"
}

# Prints the reports found in a directory; false when there are any.
no_reports() {
  local found=0
  for report in "$1"/*; do
    [ -e "$report" ] || continue
    found=1
    echo "sanitize: report $report:" >&2
    cat "$report" >&2
  done
  [ $found -eq 0 ]
}

status=0

asan="$root/build-asan"
configure "$asan" address,undefined "${SANITIZE_CXX:-g++}"
reports="$asan/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
echo "sanitize: ASan+UBSan, whole suite" >&2
ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$asan" --output-on-failure -j"$jobs" || status=1
no_reports "$reports" || status=1

tsan="$root/build-tsan"
configure "$tsan" thread "${SANITIZE_CXX:-g++}"
reports="$tsan/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
echo "sanitize: TSan, unit tests and the conversation, hostile, lookup, resolver and stalled-output tests" >&2
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:halt_on_error=1"
ctest --test-dir "$tsan" --output-on-failure -j"$jobs" -E '^integration\.' || status=1
ctest --test-dir "$tsan" --output-on-failure -R '^integration\.test_(conversation|hostile|lookups|resolver|stalled_output)$' || status=1
no_reports "$reports" || status=1

if [ $status -ne 0 ]; then
  echo "sanitize: FAILED" >&2
  exit 1
fi
echo "sanitize: clean" >&2
