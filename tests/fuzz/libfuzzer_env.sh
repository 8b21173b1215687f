# Shared by the scripts that run libFuzzer targets (sourced, not run).

# The sanitizers of Clang 16 find no symbolizer of their own unless llvm-16 is installed; any
# llvm-symbolizer names the functions and lines of a finding's stack.
for symbolizer in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [[ -x "$symbolizer" ]]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
    break
  fi
done

# A unit slower than 10 s counts as a hang, one that needs over 2 GiB as a leak of memory.
FUZZ_LIMITS=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
