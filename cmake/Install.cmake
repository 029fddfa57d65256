# Where `cmake --install` puts the organ. Every destination is relative to the prefix, so
# `--prefix` and DESTDIR decide where it lands and a package build freezes no path.
# Plug-in bundles go where hosts look for them (lib/lv2, lib/vst3 under the prefix: hosts do not
# search the multiarch folder GNUInstallDirs would pick for /usr).

set(ORGAN_APP_ID example.veldra.maltreyvodivuorgan)
set(ORGAN_ARTEFACTS_DIR ${CMAKE_BINARY_DIR}/MaltreyVodivuOrgan_artefacts/$<CONFIG>)
set(ORGAN_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The bundles as the build left them: the LV2 metadata already corrected by fix-lv2-metadata.py,
# and the web view helper copied next to each plug-in's shared library.
install(DIRECTORY "${ORGAN_ARTEFACTS_DIR}/LV2/Maltrey Vodivu Organ.lv2"
        DESTINATION lib/lv2 USE_SOURCE_PERMISSIONS COMPONENT organ)
install(DIRECTORY "${ORGAN_ARTEFACTS_DIR}/VST3/Maltrey Vodivu Organ.vst3"
        DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS COMPONENT organ)

# A command name without spaces, as menus and shells expect; the program's own name (its window,
# its JACK client and its settings file) comes from the product name and does not change.
install(PROGRAMS $<TARGET_FILE:MaltreyVodivuOrgan_Standalone>
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME maltrey-vodivu-organ COMPONENT organ)
install(TARGETS organ-headless organ-render organ-make-samples
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT organ)
# The standalone finds its helper here, relative to its own file (ORGAN_WEBVIEW_RELATIVE_PATH).
install(TARGETS organ-webview
        RUNTIME DESTINATION ${ORGAN_HELPER_INSTALL_DIR} COMPONENT organ)

install(FILES ${ORGAN_PACKAGING_DIR}/${ORGAN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT organ)
install(FILES ${ORGAN_PACKAGING_DIR}/${ORGAN_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT organ)

# AppStream: the application, and one add-on per plug-in format that extends it.
foreach(suffix "" .lv2 .vst3)
    configure_file(${ORGAN_PACKAGING_DIR}/${ORGAN_APP_ID}${suffix}.metainfo.xml
                   ${CMAKE_BINARY_DIR}/packaging/${ORGAN_APP_ID}${suffix}.metainfo.xml @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${ORGAN_APP_ID}${suffix}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT organ)
endforeach()

# The 256 px icon is drawn from the SVG at build time, so the two never drift apart.
find_program(ORGAN_RSVG_CONVERT rsvg-convert)
if(ORGAN_RSVG_CONVERT)
    set(iconPng ${CMAKE_BINARY_DIR}/packaging/256x256/${ORGAN_APP_ID}.png)
    add_custom_command(OUTPUT ${iconPng}
        COMMAND ${ORGAN_RSVG_CONVERT} -w 256 -h 256 -o ${iconPng} ${ORGAN_PACKAGING_DIR}/${ORGAN_APP_ID}.svg
        DEPENDS ${ORGAN_PACKAGING_DIR}/${ORGAN_APP_ID}.svg
        VERBATIM)
    add_custom_target(organ_icon_png ALL DEPENDS ${iconPng})
    install(FILES ${iconPng} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps COMPONENT organ)
else()
    message(WARNING "rsvg-convert not found (Debian: librsvg2-bin): the install has no 256 px icon")
endif()

# Man pages from each program's own --help, so they say what the program does.
find_program(ORGAN_HELP2MAN help2man)
if(ORGAN_HELP2MAN)
    set(manPages)
    foreach(entry
            "organ-render|render MIDI files through the organ to a WAV file, offline"
            "organ-headless|run the organ without a window, its page served to a browser"
            "organ-make-samples|write the organ's demo sample set into a folder")
        string(REPLACE "|" ";" entry "${entry}")
        list(GET entry 0 program)
        list(GET entry 1 description)
        set(page ${CMAKE_BINARY_DIR}/packaging/man/${program}.1)
        add_custom_command(OUTPUT ${page}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
            COMMAND ${ORGAN_HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
                    --name=${description} --output=${page} $<TARGET_FILE:${program}>
            DEPENDS ${program}
            VERBATIM)
        list(APPEND manPages ${page})
    endforeach()
    add_custom_target(organ_man_pages ALL DEPENDS ${manPages})
    install(FILES ${manPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT organ)
else()
    message(WARNING "help2man not found: the install has no man pages for the command-line tools")
endif()
# The application has no --help of its own (the framework's shell owns its arguments).
install(FILES ${ORGAN_PACKAGING_DIR}/maltrey-vodivu-organ.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT organ)
