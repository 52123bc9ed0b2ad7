# One step of the install check, run with `cmake -P`:
#   STEP=tree          install BUILD_DIR into WORK/prefix and check its layout
#   STEP=pkgconfig     build and run the host through pkg-config, shared and static
#   STEP=find_package  build and run the host through find_package(quendrel)
# Both host steps also run where OpenSSL's development files cannot be found
# (pkg-config searching the prefix alone, CMake with OpenSSL's package
# disabled): a host of the shared library needs none of them.
# Everything else comes in as -D values from tests/install/CMakeLists.txt.
cmake_minimum_required(VERSION 3.24)

set(prefix ${WORK}/prefix)
set(libdir ${prefix}/${LIBDIR})
set(san_flags "")
if(SANITIZE)
  # A sanitized library needs its runtime in the host too.
  set(san_flags "-fsanitize=${SANITIZE}")
endif()

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "install check (${STEP}): ${text}")
endfunction()

# Runs a command; any failure stops the step with the command's output.
function(run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " cmd ${ARGN})
    fail("`${cmd}` failed (${rc}):\n${out}${err}")
  endif()
  string(STRIP "${out}" out)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

function(needed_libraries out_var binary)
  run(dyn ${READELF} -d ${binary})
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dyn}")
  set(${out_var} "${needed}" PARENT_SCOPE)
endfunction()

# Runs a built host and checks how it is linked: a shared host needs the
# library's soname, a static one must not need the library at all (and,
# given ARGV2 "crypto", must need libcrypto: a host that takes the whole
# archive reaches it).
function(check_host binary kind)
  run(out ${binary})
  if(NOT out STREQUAL "host: ok")
    fail("${binary} printed '${out}'")
  endif()
  needed_libraries(needed ${binary})
  string(FIND "${needed}" "[libquendrel.so" at)
  if(kind STREQUAL "shared" AND NOT needed MATCHES "\\[libquendrel\\.so\\.${SOVERSION}\\]")
    fail("${binary} does not need libquendrel.so.${SOVERSION}: ${needed}")
  elseif(kind STREQUAL "static" AND NOT at EQUAL -1)
    fail("${binary} needs the shared library although linked statically: ${needed}")
  elseif(kind STREQUAL "static" AND ARGV2 STREQUAL "crypto" AND NOT needed MATCHES "\\[libcrypto\\.so\\.3\\]")
    fail("${binary} was linked statically without libcrypto: ${needed}")
  endif()
endfunction()

if(STEP STREQUAL "tree")
  file(REMOVE_RECURSE ${prefix})
  run(out ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

  foreach(f ${INCLUDEDIR}/quendrel.h ${LIBDIR}/libquendrel.a ${LIBDIR}/pkgconfig/quendrel.pc
            ${LIBDIR}/cmake/quendrel/quendrelConfig.cmake ${LIBDIR}/cmake/quendrel/quendrelConfigVersion.cmake
            ${LIBDIR}/cmake/quendrel/quendrelTargets.cmake)
    if(NOT EXISTS ${prefix}/${f})
      fail("${f} not installed")
    endif()
  endforeach()

  # libquendrel.so -> libquendrel.so.MAJOR -> libquendrel.so.VERSION, whose
  # soname is libquendrel.so.MAJOR.
  set(name libquendrel.so)
  foreach(next libquendrel.so.${SOVERSION} libquendrel.so.${VERSION})
    if(NOT IS_SYMLINK ${libdir}/${name})
      fail("${name} is not a link")
    endif()
    file(READ_SYMLINK ${libdir}/${name} points_to)
    if(NOT points_to STREQUAL next)
      fail("${name} points to '${points_to}', not ${next}")
    endif()
    set(name ${next})
  endforeach()
  if(IS_SYMLINK ${libdir}/${name} OR NOT EXISTS ${libdir}/${name})
    fail("${name} is not the library file")
  endif()
  run(dyn ${READELF} -d ${libdir}/${name})
  if(NOT dyn MATCHES "Library soname: \\[libquendrel\\.so\\.${SOVERSION}\\]")
    fail("${name} has the wrong soname")
  endif()

elseif(STEP STREQUAL "pkgconfig")
  # The prefix is the only place pkg-config looks: libcrypto.pc, wherever it
  # is installed, cannot be found, as on a machine without OpenSSL's
  # development files. The static link still finds libcrypto by -lcrypto.
  set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND ${PKG_CONFIG} --exists libcrypto RESULT_VARIABLE found_crypto)
  if(found_crypto EQUAL 0)
    fail("libcrypto.pc is still visible to pkg-config")
  endif()
  run(version ${PKG_CONFIG} --modversion quendrel)
  if(NOT version STREQUAL VERSION)
    fail("pkg-config reports version '${version}', not ${VERSION}")
  endif()
  run(cflags ${PKG_CONFIG} --cflags quendrel)
  run(libs ${PKG_CONFIG} --libs quendrel)
  run(static_libs ${PKG_CONFIG} --static --libs quendrel)
  run(pc_libdir ${PKG_CONFIG} --variable=libdir quendrel)
  file(REAL_PATH ${pc_libdir} pc_libdir)
  file(REAL_PATH ${libdir} real_libdir)
  if(NOT pc_libdir STREQUAL real_libdir)
    fail("pkg-config libdir is ${pc_libdir}, not the installed ${real_libdir}")
  endif()
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  separate_arguments(static_libs UNIX_COMMAND "${static_libs}")
  separate_arguments(san UNIX_COMMAND "${san_flags}")
  # The shared library sits beside the archive, so the static host asks the
  # linker for the archive explicitly. It takes the whole archive: the two
  # calls of the host alone would not reach libcrypto, and every object of
  # the archive must link with nothing but what the --static answer names.
  list(TRANSFORM static_libs REPLACE "^-lquendrel$"
       "-Wl,-Bstatic;-Wl,--whole-archive;-lquendrel;-Wl,--no-whole-archive;-Wl,-Bdynamic")
  set(strict -std=c11 -Wall -Wextra -Wpedantic -Werror)
  file(MAKE_DIRECTORY ${WORK}/pkgconfig)

  run(out ${CC} ${strict} ${san} ${cflags} ${HOST_SOURCE} -o ${WORK}/pkgconfig/host_shared ${libs}
      -Wl,-rpath,${libdir})
  check_host(${WORK}/pkgconfig/host_shared shared)
  run(out ${CC} ${strict} ${san} ${cflags} ${HOST_SOURCE} -o ${WORK}/pkgconfig/host_static ${static_libs})
  check_host(${WORK}/pkgconfig/host_static static crypto)

elseif(STEP STREQUAL "find_package")
  # Configures the host project in WORK/<name> with the given components
  # and extra arguments; the result and output go to rc_var and out_var.
  function(configure_host name rc_var out_var components)
    set(build ${WORK}/${name})
    file(REMOVE_RECURSE ${build})
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${HOST_PROJECT} -B ${build} -G ${GENERATOR}
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
        -DCMAKE_C_FLAGS=${san_flags} -DCMAKE_CXX_FLAGS=${san_flags} -DCMAKE_EXE_LINKER_FLAGS=${san_flags}
        -DQUENDREL_HOST_SOURCE=${HOST_SOURCE} "-DQUENDREL_HOST_COMPONENTS=${components}" ${ARGN}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${rc_var} ${rc} PARENT_SCOPE)
    set(${out_var} "${out}${err}" PARENT_SCOPE)
  endfunction()
  # OpenSSL's package disabled stands for a machine without its
  # development files.
  set(no_openssl -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)

  # With OpenSSL: both targets, the static one bringing libcrypto.
  configure_host(with_openssl rc out "")
  if(NOT rc EQUAL 0)
    fail("configuring the host failed:\n${out}")
  endif()
  set(build ${WORK}/with_openssl)
  file(STRINGS ${build}/CMakeCache.txt found REGEX "^quendrel_DIR:")
  string(REGEX REPLACE "^[^=]*=" "" found "${found}")
  file(REAL_PATH "${found}" found)
  file(REAL_PATH ${libdir}/cmake/quendrel expected)
  if(NOT found STREQUAL expected)
    fail("find_package found '${found}', not the installed package ${expected}")
  endif()
  if(NOT out MATCHES "quendrel_static brings: [^\n]*OpenSSL::Crypto")
    fail("quendrel::quendrel_static does not bring libcrypto:\n${out}")
  endif()
  run(out ${CMAKE_COMMAND} --build ${build})
  check_host(${build}/host_shared shared)
  check_host(${build}/host_static static)

  # Without OpenSSL, asking for nothing or for the shared library: the
  # shared host builds, and no static target stands half-defined.
  foreach(components "" "shared")
    set(build ${WORK}/without_openssl${components})
    configure_host(without_openssl${components} rc out "${components}" ${no_openssl})
    if(NOT rc EQUAL 0)
      fail("without OpenSSL, find_package(quendrel COMPONENTS ${components}) failed:\n${out}")
    endif()
    run(out ${CMAKE_COMMAND} --build ${build})
    check_host(${build}/host_shared shared)
    if(EXISTS ${build}/host_static)
      fail("without OpenSSL a static host was built")
    endif()
  endforeach()

  # Without OpenSSL, requiring the static library fails the find and says why.
  configure_host(without_openssl_static rc out "static" ${no_openssl})
  if(rc EQUAL 0 OR NOT out MATCHES "OpenSSL")
    fail("without OpenSSL, find_package(quendrel COMPONENTS static) did not fail over OpenSSL:\n${out}")
  endif()

else()
  fail("unknown step '${STEP}'")
endif()
