# Fails when an object file calls anything but memcpy, memset and the
# sanitizers' own entry points: the real-time path must not lock, allocate,
# throw or enter the system.
#   cmake -DNM=<nm> -DOBJECTS=<a;b> -P CheckHotPathSymbols.cmake
foreach(object ${OBJECTS})
  execute_process(COMMAND "${NM}" -u "${object}" OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(forbidden "")
  foreach(line ${lines})
    string(REGEX REPLACE "^ *U +" "" symbol "${line}")
    string(STRIP "${symbol}" symbol)
    if(symbol STREQUAL "" OR symbol MATCHES "^(memcpy|memset|__asan_.*|__ubsan_.*|__sanitizer_.*)$")
      continue()
    endif()
    list(APPEND forbidden "${symbol}")
  endforeach()
  if(forbidden)
    message(FATAL_ERROR "the real-time path ${object} calls: ${forbidden}")
  endif()
  message(STATUS "${object}: only memcpy, memset and sanitizer symbols")
endforeach()
