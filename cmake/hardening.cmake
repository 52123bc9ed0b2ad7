# The library parses hostile input inside the host's process, so its own
# objects and the shared library are built hardened in every build type:
# stack protector, fortified libc calls, control-flow protection, full RELRO
# with immediate binding and a stack that is not executable. The sanitizer
# and fuzz builds keep their own instrumentation instead.
#
#   QUENDREL_HARDEN_COMPILE  compile options for every object of the library
#   QUENDREL_HARDEN_LINK     link options for the shared library
#   QUENDREL_HARDEN_CET      ON when the shared library is marked IBT/SHSTK
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

set(QUENDREL_HARDEN_COMPILE "")
set(QUENDREL_HARDEN_LINK "")
set(QUENDREL_HARDEN_CET OFF)

if(NOT QUENDREL_SANITIZE AND NOT QUENDREL_FUZZ)
  # _FORTIFY_SOURCE does nothing without optimisation: a Debug build of the
  # library is compiled at -O1 (still with its debug information).
  set(fortify_level 2)
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles([=[
    #include <cstring>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
    #error level 3 not in effect
    #endif
    int main() { return 0; }]=] QUENDREL_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(QUENDREL_FORTIFY_3)
    set(fortify_level 3)
  endif()
  list(APPEND QUENDREL_HARDEN_COMPILE
    -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${fortify_level}
    -fcf-protection=full $<$<CONFIG:Debug>:-O1>)

  list(APPEND QUENDREL_HARDEN_LINK -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  # The C runtime's start files of this toolchain carry no CET property, so
  # the linker would drop the mark although every object of the library is
  # built with -fcf-protection: ask for it.
  # Those start files' _init and _fini (DT_INIT, DT_FINI), which the
  # dynamic loader calls indirectly, begin without ENDBR64 and do nothing
  # here (constructors run from .init_array): naming entry points that do
  # not exist leaves both entries out, so the IBT mark holds for every
  # indirect call target of the library.
  check_linker_flag(CXX "-Wl,-z,ibt,-z,shstk" QUENDREL_LINKER_CET)
  if(QUENDREL_LINKER_CET)
    list(APPEND QUENDREL_HARDEN_LINK -Wl,-z,ibt,-z,shstk -Wl,-init=quendrel_no_init_entry
      -Wl,-fini=quendrel_no_fini_entry)
    set(QUENDREL_HARDEN_CET ON)
  endif()
endif()
