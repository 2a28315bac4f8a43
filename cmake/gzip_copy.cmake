# Writes the gzip copy of a page file: cmake -DGZIP=gzip -DIN=file -DOUT=file.gz -P gzip_copy.cmake
# -9 for the smallest copy, -n to leave the file's name and time out of its header: the same
# file always gives the same copy. Written aside and renamed, so that a copy is never half made.
execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT}.part RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${OUT}.part)
    message(FATAL_ERROR "${GZIP} -9 -n -c ${IN} failed: ${status}")
endif()
file(RENAME ${OUT}.part ${OUT})
