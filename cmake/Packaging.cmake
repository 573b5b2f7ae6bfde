# The Debian packages, made by CPack from the install rules
# (cmake/Install.cmake) of a shared build for the /usr prefix;
# tools/build-deb.sh configures that and runs CPack:
#
#   ombrel-dictra      the shared libraries, dictra, dictra-local and
#                      Dictratestdemo with their manual pages, dictra's bash
#                      completion, dictra-local's systemd unit and its
#                      environment file /etc/default/dictra-local (a conffile)
#   ombrel-dictra-dev  the headers, the libraries' .so links, the CMake
#                      package and the pkg-config files
#
# Each package is a group of install components: runtime, service and
# runtime-deb go into ombrel-dictra; dev and dev-deb into ombrel-dictra-dev.
# The *-deb components hold what only a Debian package ships (copyright,
# changelog.Debian.gz, the manual pages of dictra-local and the demo) and,
# like service, stay out of a plain `cmake --install`.

if(NOT OMBREL_DICTRA_INSTALL OR NOT OMBREL_DICTRA_TOP_LEVEL)
  return()
endif()

set(OMBREL_DICTRA_DEB_MAINTAINER "OmbrelDictra maintainers <dictra@ombrelapi.com>" CACHE STRING
    "Maintainer field of the Debian packages")
set(OMBREL_DICTRA_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages (the part after the version's -)")
set(ombrel_deb_version "${PROJECT_VERSION}-${OMBREL_DICTRA_DEB_RELEASE}")
set(ombrel_deb_dir ${PROJECT_BINARY_DIR}/deb)
set(ombrel_deb_sources ${CMAKE_CURRENT_LIST_DIR}/debian)

# Manual pages for the programs that have none of their own yet:
# dictra-local's from its --help (with help2man, like dictra's), the demo's
# written by hand (it takes no options).
find_program(OMBREL_DICTRA_HELP2MAN help2man)
if(TARGET dictra-local AND OMBREL_DICTRA_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  add_custom_command(OUTPUT ${ombrel_deb_dir}/dictra-local.1
    COMMAND ${OMBREL_DICTRA_HELP2MAN} --no-info --section=1
            "--name=offline stand-in for the Dictra sentence-recognition service"
            --include=${ombrel_deb_sources}/dictra-local.h2m --output=${ombrel_deb_dir}/dictra-local.1
            $<TARGET_FILE:dictra-local>
    COMMAND ${CMAKE_COMMAND} -DPAGE=${ombrel_deb_dir}/dictra-local.1 -P ${CMAKE_CURRENT_LIST_DIR}/ManPageWithoutMachine.cmake
    DEPENDS dictra-local ${ombrel_deb_sources}/dictra-local.h2m ${CMAKE_CURRENT_LIST_DIR}/ManPageWithoutMachine.cmake
    COMMENT "Generating dictra-local.1 with help2man"
    VERBATIM)
  add_custom_target(dictra_local_man_page ALL DEPENDS ${ombrel_deb_dir}/dictra-local.1)
  install(FILES ${ombrel_deb_dir}/dictra-local.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT runtime-deb EXCLUDE_FROM_ALL)
endif()
install(FILES ${ombrel_deb_sources}/Dictratestdemo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT runtime-deb EXCLUDE_FROM_ALL)

# Debian wants a copyright file and a changelog (gzip -9n: the same bytes on
# every build) in each package's own doc directory.
string(TIMESTAMP ombrel_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
foreach(package IN ITEMS ombrel-dictra ombrel-dictra-dev)
  if(package STREQUAL "ombrel-dictra")
    set(component runtime-deb)
  else()
    set(component dev-deb)
  endif()
  set(ombrel_deb_package ${package})
  configure_file(${ombrel_deb_sources}/changelog.Debian.in ${ombrel_deb_dir}/${package}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${ombrel_deb_dir}/${package}/changelog.Debian.gz
    COMMAND gzip -9nf -k ${ombrel_deb_dir}/${package}/changelog.Debian
    DEPENDS ${ombrel_deb_dir}/${package}/changelog.Debian
    VERBATIM)
  add_custom_target(${package}_deb_changelog ALL DEPENDS ${ombrel_deb_dir}/${package}/changelog.Debian.gz)
  install(FILES ${ombrel_deb_sources}/copyright ${ombrel_deb_dir}/${package}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

file(WRITE ${ombrel_deb_dir}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/dictra-local\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrel-dictra)
set(CPACK_PACKAGE_VENDOR "OmbrelDictra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The unit and /etc/default are installed by absolute paths: DESTDIR keeps
# them inside the package's tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${ombrel_deb_sources}/compress_manual_pages.cmake)
# CPack puts the summary before every package's description unless it is
# its own default; each description here starts with its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OMBREL_DICTRA_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OMBREL_DICTRA_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the system's libraries from dpkg-shlibdeps; a shlibs file
# tells it, in turn, which package gives ours.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ombrel-dictra)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION sound)
# What no library link shows: dictra-local's model and sox's MP3 reader.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "pocketsphinx-en-us, libsox-fmt-mp3")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "speech-recognition client library, transcription tool and offline service
OmbrelDictra sends short recordings to the sentence-recognition request of a
cloud speech-recognition service and hands its answers back.
This package holds the shared libraries (the client, its utility library
and the audio component), dictra, which transcribes files and folders of
recordings, the demo Dictratestdemo, and dictra-local, an offline stand-in
for the service with a systemd unit. The unit is not enabled on install:
it needs a credential pair in /etc/default/dictra-local first.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${ombrel_deb_sources}/postinst ${ombrel_deb_sources}/prerm ${ombrel_deb_sources}/postrm
    ${ombrel_deb_sources}/triggers ${ombrel_deb_dir}/conffiles)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ombrel-dictra-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The CMake package finds OpenSSL and libcurl; the pkg-config files require
# them and, for the audio component, FFmpeg's libraries and
# webrtc-audio-processing.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "ombrel-dictra (= ${ombrel_deb_version}), libssl-dev (>= 3), libcurl4-openssl-dev | libcurl-dev, libavformat-dev, libavcodec-dev, libavutil-dev, libswresample-dev, libwebrtc-audio-processing-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "development files for the OmbrelDictra speech-recognition client
OmbrelDictra sends short recordings to the sentence-recognition request of a
cloud speech-recognition service and hands its answers back.
This package holds the headers, the CMake package
(find_package(OmbrelDictra)) and the pkg-config files ombrel-dictra and
ombrel-dictra-audio, for programs that use the client library and its audio
component.")

include(CPack)
cpack_add_component_group(runtime)
cpack_add_component_group(dev)
cpack_add_component(runtime GROUP runtime)
cpack_add_component(service GROUP runtime)
cpack_add_component(runtime-deb GROUP runtime)
cpack_add_component(dev GROUP dev)
cpack_add_component(dev-deb GROUP dev)
