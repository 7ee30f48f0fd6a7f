# Runs the fuzzer for SECONDS on a scratch copy of SEEDS; fails if it reports anything.
# Findings are kept in SCRATCH/findings for a look afterwards; the seed folder is never written.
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
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(GLOB findings ${SCRATCH}/findings/*)
    message(FATAL_ERROR "The fuzzer reported a fault (status ${status}): ${findings}")
endif()
