#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ (clang, ASan+UBSan) and runs each for the given
# time, one after another, each inside a network namespace of its own (the targets use no
# network; the namespace makes sure of it). Prints executions and findings per target.
#   bench/fuzz.sh SECONDS [MAX_RUNS] [TARGET...]
# A target stops at SECONDS or after MAX_RUNS executions (0: no limit), or at its first
# finding. The growing corpus lives in build-fuzz/corpus/<target> (seeded from
# fuzz/corpus/<target>); findings are written to build-fuzz/findings/<target>/.
# Reproduce one: build-fuzz/fuzz/<target> build-fuzz/findings/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: bench/fuzz.sh SECONDS [MAX_RUNS] [TARGET...]}"
runs="${2:-0}"
shift $(($# >= 2 ? 2 : 1))

cxx=""
for c in clang++-16 clang++-17 clang++-18 clang++-19 clang++; do
  if command -v "$c" >/dev/null; then
    # libstdc++ 12's std::expected needs clang 16 or later.
    v=$("$c" -dumpversion | cut -d. -f1)
    if ((v >= 16)); then cxx="$c"; break; fi
  fi
done
[[ -n "$cxx" ]] || { echo "needs clang 16 or later with libFuzzer (apt-get install clang-16 libclang-rt-16-dev)"; exit 1; }
cc="${cxx/clang++/clang}"

build=build-fuzz
if [[ ! -f "$build/build.ninja" ]]; then
  CC="$cc" CXX="$cxx" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTROVA_FUZZ=ON -DKESTROVA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j2 >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Longest input per target: enough to cross the limits each parser enforces (the 64 KiB
# multipart buffer, the 32 KiB + 4 KiB header limit, the 16 KiB and 64 KiB JSON windows).
max_len() {
  case "$1" in
    address_fuzz) echo 512 ;;
    json_request_fuzz) echo 20000 ;;
    multipart_fuzz) echo 140000 ;;
    adb_wire_fuzz) echo 4096 ;;
    adb_shell_v2_fuzz) echo 8192 ;;
    *) echo 70000 ;;
  esac
}

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

printf '%-20s %8s %12s %9s %8s %7s  %s\n' target seconds executions exec/s corpus cov findings
total_findings=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  log="$build/findings/$t.log"
  start=$(date +%s)
  set +e
  TMPDIR="$scratch" unshare -n -- "$build/fuzz/$t" -max_total_time="$seconds" -runs="$((runs > 0 ? runs : -1))" \
    -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1
  set -e
  elapsed=$(($(date +%s) - start))
  execs=$(awk '/stat::number_of_executed_units/ {print $NF}' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  n=$(grep -c . <<<"$found" || true)
  total_findings=$((total_findings + n))
  printf '%-20s %8s %12s %9s %8s %7s  %s\n' "$t" "$elapsed" "${execs:-?}" \
    "$(( ${execs:-0} / (elapsed > 0 ? elapsed : 1) ))" "$(ls "$corpus" | wc -l)" "${cov:-?}" \
    "${n}${found:+ ($(tr '\n' ' ' <<<"$found"))}"
done
echo "findings in total: $total_findings"
((total_findings == 0))
