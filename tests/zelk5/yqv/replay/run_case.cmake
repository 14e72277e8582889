# Runs one replay case twice and compares both traces with the expected one.
# A case directory holds trigger.json, expected.jsonl, optionally args (extra
# flags, one per line) and either candles.csv or gen.py, which prints the
# candles.
file(MAKE_DIRECTORY ${WORK_DIR})
set(candles ${CASE_DIR}/candles.csv)
if(EXISTS ${CASE_DIR}/gen.py)
  set(candles ${WORK_DIR}/candles.csv)
  execute_process(COMMAND python3 ${CASE_DIR}/gen.py OUTPUT_FILE ${candles} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gen.py failed: ${rc}")
  endif()
endif()
set(extra)
if(EXISTS ${CASE_DIR}/args)
  file(STRINGS ${CASE_DIR}/args extra)
endif()
foreach(run 1 2)
  execute_process(COMMAND ${REPLAY} --trigger ${CASE_DIR}/trigger.json --candles ${candles} ${extra}
    OUTPUT_FILE ${WORK_DIR}/run${run}.jsonl ERROR_FILE ${WORK_DIR}/run${run}.err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(READ ${WORK_DIR}/run${run}.err err)
    message(FATAL_ERROR "replay run ${run} failed (${rc}): ${err}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/run1.jsonl ${WORK_DIR}/run2.jsonl
  RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  message(FATAL_ERROR "two runs printed different traces: ${WORK_DIR}/run1.jsonl ${WORK_DIR}/run2.jsonl")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${CASE_DIR}/expected.jsonl ${WORK_DIR}/run1.jsonl
  RESULT_VARIABLE golden)
if(NOT golden EQUAL 0)
  message(FATAL_ERROR "trace differs from ${CASE_DIR}/expected.jsonl: see ${WORK_DIR}/run1.jsonl")
endif()
