# What the plug-in wrappers tell hosts about the parameters, corrected where the framework's
# generators get it wrong. Included once the plug-in targets exist.

# LV2: the generator gives stepped parameters normalised scale points and port-only
# properties, and the maker an empty mail link; tools/fix-lv2-metadata.py rewrites its
# files in the bundle after each build (after the generator, which runs first).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(TARGET MaltreyVodivuOrgan_LV2 POST_BUILD
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/fix-lv2-metadata.py $<TARGET_FILE_DIR:MaltreyVodivuOrgan_LV2>
            --framework-ports ${ORGAN_LV2_FRAMEWORK_PORTS}
    VERBATIM)

# VST3:
# JUCE's VST3 wrapper (7.0.5, and later ones alike) gives a choice parameter its steps but
# never the parameter-info "list" flag, so VST3 hosts offer "rotary" as a slider with three
# stops instead of a list of Slow, Stop and Fast. The wrapper target compiles a copy of the
# wrapper that also sets that flag for every juce::AudioParameterChoice. Should a JUCE update
# change the lines this relies on, configuring stops here instead of quietly dropping it.

set(juceVst3Wrapper ${JUCE_MODULES_DIR}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp)
file(READ ${juceVst3Wrapper} wrapperText)

# The bypass flag is the last flag the wrapper sets on a parameter; the list flag follows it.
set(bypassFlag "info.flags |= Vst::ParameterInfo::kIsBypass;")
string(FIND "${wrapperText}" "${bypassFlag}" bypassAt)
string(FIND "${wrapperText}" "AudioProcessorParameter& param;" paramAt)
if(bypassAt EQUAL -1 OR paramAt EQUAL -1)
    message(FATAL_ERROR "${juceVst3Wrapper} no longer sets parameter flags the way this build patches; "
                        "check how this JUCE marks choice parameters as lists in VST3")
endif()
string(REPLACE "${bypassFlag}"
    "${bypassFlag}\n\n            // Choices are a list to the host, not a stepped slider.\n            if (dynamic_cast<const AudioParameterChoice*> (&param) != nullptr)\n                info.flags |= Vst::ParameterInfo::kIsList;"
    wrapperText "${wrapperText}")
# The copy lives elsewhere: its module-relative includes go through the include path.
string(REGEX REPLACE "#include \"\\.\\./utility/([^\"]+)\""
    "#include <juce_audio_plugin_client/utility/\\1>" wrapperText "${wrapperText}")

set(organVst3Wrapper ${CMAKE_BINARY_DIR}/vst3-wrapper/juce_VST3_Wrapper_with_lists.cpp)
file(WRITE ${organVst3Wrapper}.new "${wrapperText}")
# Only a changed copy is rewritten, so reconfiguring does not rebuild the wrapper.
configure_file(${organVst3Wrapper}.new ${organVst3Wrapper} COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${juceVst3Wrapper})

get_target_property(vst3ClientSources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
list(FILTER vst3ClientSources EXCLUDE REGEX "/juce_audio_plugin_client_VST3\\.cpp$")
list(APPEND vst3ClientSources ${organVst3Wrapper})
set_target_properties(juce_audio_plugin_client_VST3 PROPERTIES INTERFACE_SOURCES "${vst3ClientSources}")
