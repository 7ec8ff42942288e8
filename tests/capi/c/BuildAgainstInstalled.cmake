# Run with cmake -P. Installs a build of the C library the way its users do,
# moves the installed tree elsewhere (nothing in it may depend on where it
# was installed), and builds read_frame.c against the moved copy in the three
# ways a C caller would: with the include and library folders written by
# hand, with pkg-config, and as a CMake project through find_package.
#
# Inputs (-D): BUILD_DIR, the build tree to install; OUT, a folder of its own
# (emptied first); LIBDIR and INCLUDEDIR, the library and header folders
# below the prefix; C_COMPILER; GENERATOR, the CMake generator; PKG_CONFIG;
# LINK_OPTIONS, the build's own link options, which a caller of a library
# built with sanitizers must use too so that their runtime loads first.
#
# Results: OUT/prefix, the moved installed tree, and the programs
# OUT/read_frame_by_hand, OUT/read_frame_pkg_config and
# OUT/find-package/read_frame. The first two carry the library folder as
# their run path; CMake gives the third one of its own.
cmake_minimum_required(VERSION 3.18)

# run(<variable> <command>...): runs the command, stops the script when it
# fails, and leaves its standard output in <variable>.
function(run variable)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nfailed (${status}):\n${out}\n${err}")
  endif()
  set(${variable} "${out}" PARENT_SCOPE)
endfunction()

set(source ${CMAKE_CURRENT_LIST_DIR})
set(prefix ${OUT}/prefix)
separate_arguments(link_options UNIX_COMMAND "${LINK_OPTIONS}")

file(REMOVE_RECURSE ${OUT})
run(_ ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${OUT}/installed)
file(RENAME ${OUT}/installed ${prefix})

set(libdir ${prefix}/${LIBDIR})
run(_ ${C_COMPILER} -std=c11 -pedantic ${source}/read_frame.c -I${prefix}/${INCLUDEDIR} -L${libdir} -lkivfile
  ${link_options} -Wl,-rpath,${libdir} -o ${OUT}/read_frame_by_hand)

set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(flags ${PKG_CONFIG} --cflags --libs kivfile)
run(pc_libdir ${PKG_CONFIG} --variable=libdir kivfile)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(_ ${C_COMPILER} -std=c11 -pedantic ${source}/read_frame.c ${flags} ${link_options} -Wl,-rpath,${pc_libdir}
  -o ${OUT}/read_frame_pkg_config)

run(_ ${CMAKE_COMMAND} -S ${source} -B ${OUT}/find-package -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_OPTIONS}")
run(_ ${CMAKE_COMMAND} --build ${OUT}/find-package)
