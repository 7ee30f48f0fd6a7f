# Runs the fuzzer for SECONDS on a scratch copy of SEEDS; fails if it reports anything. Its full
# log is shown only on failure, with what it found kept in SCRATCH/findings; the seed folder is
# never written.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/corpus ${SCRATCH}/findings)
file(COPY ${SEEDS}/ DESTINATION ${SCRATCH}/corpus)

set(parallel)
if(JOBS GREATER 1)
    set(parallel -jobs=${JOBS} -workers=${JOBS})
endif()
execute_process(
    COMMAND ${FUZZER} ${parallel}
        -max_total_time=${SECONDS} -timeout=10 -print_final_stats=1
        -dict=${DICTIONARY} -artifact_prefix=${SCRATCH}/findings/ ${SCRATCH}/corpus
    WORKING_DIRECTORY ${SCRATCH}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE log
    ERROR_VARIABLE log)
if(NOT status EQUAL 0)
    file(GLOB findings ${SCRATCH}/findings/*)
    message(FATAL_ERROR "${log}\nThe fuzzer reported a fault (status ${status}): ${findings}")
endif()
string(REGEX MATCHALL "(Done|stat::)[^\n]*" summary "${log}")
list(JOIN summary "\n" summary)
message(STATUS "${summary}")
