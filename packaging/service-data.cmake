# The product service's data made from the samples: definitions.xml as it is and the
# master file built from the spy definitions, as scripts/run makes it.
#   cmake -DKX=... -DSAMPLES=... -DOUT=... -P service-data.cmake
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${KX} --target none defs build ${SAMPLES}/spies.json -o ${OUT}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kx defs build ${SAMPLES}/spies.json failed (${status}): ${errors}")
endif()
file(COPY ${SAMPLES}/definitions.xml DESTINATION ${OUT})
