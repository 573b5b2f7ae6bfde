# Install rules and the package files a consumer finds the installed project
# with: the CMake package (find_package(OmbrelDictra [COMPONENTS audio])),
# ombrel-dictra.pc and ombrel-dictra-audio.pc.
#
# Layout under the prefix:
#   include/ombrel-dictra/        OmbrelDictraApi.h, ombrel_dictra_version.h, encrypt.h, ombrel_dictra_export.h
#   include/ombrel-dictra/ombrel_dictra/  the client's headers, one concept each (status.h, client.h, pool.h,
#                                 ...), and the audio component's, when it is built
#   lib/                          libombrel-dictra, libombrel-dictra-encrypt, libombrel-dictra-audio (when
#                                 built) (.a, or .so with -DBUILD_SHARED_LIBS=ON)
#   lib/cmake/OmbrelDictra/       OmbrelDictraConfig.cmake, ...ConfigVersion.cmake, ...Targets*.cmake
#   lib/pkgconfig/                ombrel-dictra.pc; ombrel-dictra-audio.pc with the audio component
#   bin/                          Dictratestdemo; dictra and dictra-local when they are built
#   share/doc/ombrel-dictra/      LICENSE (Apache License 2.0)
#   share/man/man1/               dictra.1, when dictra is built
#   share/bash-completion/completions/  dictra, when dictra is built
#
# Components: runtime (the shared libraries, the programs, their manual and
# completion, the licence) and dev (headers, static archives, the shared
# libraries' .so links, the CMake and pkg-config files), as the Debian
# packages split them (cmake/Packaging.cmake). The systemd unit and its
# environment file are in a third, service, which only the package and
# `cmake --install BUILD --component service` install: they go to the
# system's own directories and name the configured prefix's dictra-local.

option(OMBREL_DICTRA_INSTALL "Generate the install rules (on by default only as the top-level project)"
       ${OMBREL_DICTRA_TOP_LEVEL})
if(NOT OMBREL_DICTRA_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)

set(OMBREL_DICTRA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/OmbrelDictra" CACHE STRING
    "Where the CMake package files go, relative to the prefix")
set(OMBREL_DICTRA_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/ombrel-dictra")

# Shared builds: the installed programs find the libraries, and the client
# library finds the utility library beside it, by relative RPATHs, so the
# prefix can be moved. (A program's RUNPATH covers only its own direct
# dependencies, hence the client's own entry.)
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH ombrel_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set(ombrel_install_rpath "$ORIGIN/${ombrel_bin_to_lib}")
  set_property(TARGET ombrel_client PROPERTY INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ombrel_encrypt ombrel_client
  EXPORT OmbrelDictraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# The client's own headers of include/ombrel_dictra/, which OmbrelDictraApi.h
# includes; the audio component's are the others there.
set(ombrel_client_headers abi.h client.h config.h outcome.h pool.h retry.h status.h timings.h)
list(TRANSFORM ombrel_client_headers PREPEND ${PROJECT_SOURCE_DIR}/include/ombrel_dictra/
     OUTPUT_VARIABLE ombrel_client_header_paths)
install(FILES ${ombrel_client_header_paths}
  DESTINATION ${OMBREL_DICTRA_INSTALL_INCLUDEDIR}/ombrel_dictra
  COMPONENT dev)

# The audio component (OMBREL_DICTRA_BUILD_AUDIO): its library in the same
# export set, and every other header of include/ombrel_dictra/, whoever added it.
if(TARGET ombrel_audio)
  if(BUILD_SHARED_LIBS)
    set_property(TARGET ombrel_audio PROPERTY INSTALL_RPATH "$ORIGIN")  # the client beside it
  endif()
  install(TARGETS ombrel_audio
    EXPORT OmbrelDictraTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  set(ombrel_not_audio_headers)
  foreach(header IN LISTS ombrel_client_headers)
    list(APPEND ombrel_not_audio_headers PATTERN ${header} EXCLUDE)
  endforeach()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ombrel_dictra/
    DESTINATION ${OMBREL_DICTRA_INSTALL_INCLUDEDIR}/ombrel_dictra
    COMPONENT dev
    FILES_MATCHING PATTERN "*.h" ${ombrel_not_audio_headers})
endif()

install(FILES
  ${PROJECT_SOURCE_DIR}/include/OmbrelDictraApi.h
  ${OMBREL_DICTRA_GENERATED_INCLUDEDIR}/ombrel_dictra_version.h
  ${PROJECT_SOURCE_DIR}/common_util/Encrypt/include/encrypt.h
  ${PROJECT_SOURCE_DIR}/common_util/Encrypt/include/ombrel_dictra_export.h
  DESTINATION ${OMBREL_DICTRA_INSTALL_INCLUDEDIR}
  COMPONENT dev)

# The demo and every program the build made (OMBREL_DICTRA_BUILD_CLI,
# OMBREL_DICTRA_BUILD_TOOLS).
foreach(program IN ITEMS Dictratestdemo dictra dictra-local)
  if(TARGET ${program})
    if(BUILD_SHARED_LIBS)
      set_property(TARGET ${program} PROPERTY INSTALL_RPATH "${ombrel_install_rpath}")
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

install(EXPORT OmbrelDictraTargets
  NAMESPACE OmbrelDictra::
  FILE OmbrelDictraTargets.cmake
  DESTINATION ${OMBREL_DICTRA_INSTALL_CMAKEDIR}
  COMPONENT dev)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/OmbrelDictraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OmbrelDictraConfig.cmake
  INSTALL_DESTINATION ${OMBREL_DICTRA_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/OmbrelDictraConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/OmbrelDictraConfig.cmake
  ${PROJECT_BINARY_DIR}/OmbrelDictraConfigVersion.cmake
  DESTINATION ${OMBREL_DICTRA_INSTALL_CMAKEDIR}
  COMPONENT dev)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ombrel-dictra COMPONENT runtime)

# pkg-config: the prefix is found from the .pc file's own place
# (${pcfiledir}), so the file stays right wherever the package is installed
# (cmake --install --prefix, a moved prefix). Absolute CMAKE_INSTALL_* dirs
# are honoured as given.
set(OMBREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${OMBREL_PC_DIR}")
  set(OMBREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ombrel_pc_to_prefix "/${OMBREL_PC_DIR}" "/")
  string(REGEX REPLACE "/$" "" ombrel_pc_to_prefix "${ombrel_pc_to_prefix}")
  set(OMBREL_PC_PREFIX "\${pcfiledir}/${ombrel_pc_to_prefix}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(OMBREL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(OMBREL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ombrel-dictra.pc.in ${PROJECT_BINARY_DIR}/ombrel-dictra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ombrel-dictra.pc DESTINATION ${OMBREL_PC_DIR} COMPONENT dev)

# The audio component's: a static archive needs the libraries its fragments
# link (src/audio/*.cmake: FFmpeg's, webrtc-audio-processing, libunistring;
# keep this list in step) at every link, so there they are in Requires and
# Libs, and `pkg-config --libs` is enough (--static would ask for FFmpeg's
# own static dependencies as well, which Debian's -dev packages do not all
# provide); a shared library needs them only for itself.
if(TARGET ombrel_audio)
  set(ombrel_audio_pc_modules "libavformat libavcodec libavutil libswresample webrtc-audio-processing")
  set(ombrel_audio_pc_libs "-lunistring")
  if(BUILD_SHARED_LIBS)
    set(OMBREL_AUDIO_PC_REQUIRES "")
    set(OMBREL_AUDIO_PC_REQUIRES_PRIVATE "${ombrel_audio_pc_modules}")
    set(OMBREL_AUDIO_PC_LIBS "")
    set(OMBREL_AUDIO_PC_LIBS_PRIVATE "${ombrel_audio_pc_libs}")
  else()
    set(OMBREL_AUDIO_PC_REQUIRES " ${ombrel_audio_pc_modules}")
    set(OMBREL_AUDIO_PC_REQUIRES_PRIVATE "")
    set(OMBREL_AUDIO_PC_LIBS " ${ombrel_audio_pc_libs}")
    set(OMBREL_AUDIO_PC_LIBS_PRIVATE "")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ombrel-dictra-audio.pc.in ${PROJECT_BINARY_DIR}/ombrel-dictra-audio.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ombrel-dictra-audio.pc DESTINATION ${OMBREL_PC_DIR} COMPONENT dev)
endif()

# dictra's man page and bash completion script, made at build time in cli/
# (DICTRA_MAN_PAGE is unset without help2man or when cross-compiling).
if(TARGET dictra)
  if(DICTRA_MAN_PAGE)
    install(FILES ${DICTRA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
  if(DICTRA_COMPLETION)
    install(FILES ${DICTRA_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
            RENAME dictra COMPONENT runtime)
  endif()
endif()

# dictra-local's systemd unit, which starts the installed program, and the
# environment file it reads (readable by root only: it holds the secret
# key). Both in the service component, out of a plain install (see the top).
# The unit directory is the system's (systemd.pc says where; Debian 12:
# /lib/systemd/system); the environment file is /etc/default/dictra-local
# for the /usr prefix, <prefix>/etc/default otherwise.
if(TARGET dictra-local)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(ombrel_systemd_unitdir systemd systemdsystemunitdir)
  endif()
  if(NOT ombrel_systemd_unitdir)
    set(ombrel_systemd_unitdir "lib/systemd/system")
  endif()
  set(OMBREL_DICTRA_SYSTEMD_UNITDIR "${ombrel_systemd_unitdir}" CACHE PATH "Where dictra-local.service is installed")
  set(DICTRA_LOCAL_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}/dictra-local")
  set(DICTRA_LOCAL_ENVIRONMENT_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/dictra-local")
  configure_file(${PROJECT_SOURCE_DIR}/dictra-local/systemd/dictra-local.service.in
                 ${PROJECT_BINARY_DIR}/dictra-local.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dictra-local.service DESTINATION ${OMBREL_DICTRA_SYSTEMD_UNITDIR}
          COMPONENT service EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/dictra-local/systemd/dictra-local.default
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME dictra-local
          PERMISSIONS OWNER_READ OWNER_WRITE
          COMPONENT service EXCLUDE_FROM_ALL)
endif()
