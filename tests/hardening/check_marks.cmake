# Reads LIBRARY with READELF and fails unless it shows the mark of each
# hardening flag; CET=ON also asks for the IBT/SHSTK property note.
cmake_minimum_required(VERSION 3.24)

function(readelf out_var)
  execute_process(COMMAND ${READELF} -W ${ARGN} ${LIBRARY}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} failed (${rc}): ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

set(missing "")
function(want what)
  set(missing "${missing}\n  ${what}" PARENT_SCOPE)
endfunction()

# Imported symbols: -fstack-protector-strong calls __stack_chk_fail;
# _FORTIFY_SOURCE turns checkable libc calls into their *_chk forms.
readelf(symbols --dyn-syms)
if(NOT symbols MATCHES "UND __stack_chk_fail")
  want("__stack_chk_fail (-fstack-protector-strong)")
endif()
string(REGEX MATCHALL "UND __[a-z0-9_]+_chk[@ \n]" fortified "${symbols}")
if(NOT fortified)
  want("a fortified __*_chk libc call (-D_FORTIFY_SOURCE)")
endif()

# -z now: every symbol bound at load, so all of the GOT can go read-only.
readelf(dynamic -d)
if(NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
  want("BIND_NOW / FLAGS_1 NOW (-z now)")
endif()

readelf(segments -l)
if(NOT segments MATCHES "GNU_RELRO")
  want("a GNU_RELRO segment (-z relro)")
endif()
string(REGEX MATCH "GNU_STACK[^\n]*" stack "${segments}")
if(NOT stack)
  want("a GNU_STACK segment (-z noexecstack)")
elseif(stack MATCHES "E[ \t]+0x[0-9a-f]+[ \t]*$")
  want("a GNU_STACK segment without E (-z noexecstack): ${stack}")
endif()

if(CET)
  readelf(notes -n)
  if(NOT notes MATCHES "x86 feature: IBT, SHSTK")
    want("the IBT and SHSTK property note (-fcf-protection, -z ibt, -z shstk)")
  endif()
  # The start files' _init and _fini lack ENDBR64: with the IBT mark the
  # loader must not be pointed at them.
  if(dynamic MATCHES "\\((INIT|FINI)\\)")
    want("no DT_INIT / DT_FINI entry of the start files under the IBT mark")
  endif()
endif()

if(missing)
  message(FATAL_ERROR "${LIBRARY} lacks the mark of:${missing}")
endif()
string(REGEX REPLACE "UND |[@ \n]" "" fortified "${fortified}")
message(STATUS "hardening marks present; fortified calls: ${fortified}")
