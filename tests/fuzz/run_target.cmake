# One bounded fuzz run: cmake -DFUZZER=... -DSEEDS=... -DWORK=... -DSECONDS=... [-DDICT=...] -P run_target.cmake
# The seeds are copied into WORK/corpus so that what the run finds stays out of the source tree; a
# finding (crash, leak, time-out, sanitizer report) lands in WORK and fails the run.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
if(EXISTS ${SEEDS})
  file(GLOB seeds ${SEEDS}/*)
  if(seeds)
    file(COPY ${seeds} DESTINATION ${WORK}/corpus)
  endif()
endif()
# A dictionary of the format's tokens, where the target has one.
set(dict_arg)
if(DICT AND EXISTS ${DICT})
  set(dict_arg -dict=${DICT})
endif()
# Clang's runtime looks for a symbolizer only beside its own binaries, where Debian has none: point it
# at one, so that a finding's stack names its functions and lines.
if(NOT DEFINED ENV{ASAN_SYMBOLIZER_PATH})
  find_program(symbolizer NAMES llvm-symbolizer-16 llvm-symbolizer)
  if(symbolizer)
    set(ENV{ASAN_SYMBOLIZER_PATH} ${symbolizer})
  endif()
endif()
execute_process(
  COMMAND ${FUZZER} ${dict_arg} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -max_len=65536
          -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "fuzzer ${FUZZER} found a fault (exit ${result}); see ${WORK}/artifacts")
endif()
