# The Debian package, built with CPack (scripts/package).
set(LUMORA_PACKAGE_MAINTAINER "Corvanta <lumora@corvanta.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora)
set(CPACK_PACKAGE_VENDOR Corvanta)
set(CPACK_PACKAGE_CONTACT "${LUMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop assistant for live conversations")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumora listens to the microphone and to the computer's own audio output during interviews and meetings, "
    "shows live transcripts and streams suggested answers into a small window that stays above other applications.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Libraries the binary links come from dpkg-shlibdeps. What PortAudio loads at
# run time is invisible to it: ALSA's pulse plugin carries the microphone on
# PulseAudio or PipeWire.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl, libsecret, libzip and the sound libraries are loaded on first use,
# so dpkg-shlibdeps does not see them; the program needs curl_multi_poll and
# CURLOPT_PROTOCOLS_STR (7.85).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.85.0), libsecret-1-0, libzip4, libpulse0, libportaudio2, libasound2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libasound2-plugins")
include(CPack)
