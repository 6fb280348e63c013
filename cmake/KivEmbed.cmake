# kiv_embed_text(<target> NAMESPACE <ns> NAME <symbol> INPUT <file> [CONFIGURE] [UTF16LE_BASE64])
# Compiles the text of <file> into <target> as `const std::string_view ns::symbol`.
# CONFIGURE substitutes @VAR@ build settings (the host names) first; UTF16LE_BASE64 stores
# the UTF-8 text as one line of base64 over its UTF-16LE encoding.
function(kiv_embed_text target)
  cmake_parse_arguments(ARG "CONFIGURE;UTF16LE_BASE64" "NAMESPACE;NAME;INPUT" "" ${ARGN})
  get_filename_component(input ${ARG_INPUT} ABSOLUTE)
  if(ARG_CONFIGURE)
    get_filename_component(file_name ${input} NAME)
    set(configured ${CMAKE_CURRENT_BINARY_DIR}/configured/${file_name})
    # file(CONFIGURE) keeps the text byte for byte; configure_file would add a final LF.
    file(READ ${input} content)
    file(CONFIGURE OUTPUT ${configured} CONTENT "${content}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
    set(input ${configured})
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_NAME}.cpp)
  set(flags)
  if(ARG_UTF16LE_BASE64)
    set(flags --utf16le-base64)
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND kiv_embed --input ${input} --output ${output} --namespace "${ARG_NAMESPACE}"
            --name ${ARG_NAME} ${flags}
    DEPENDS kiv_embed ${input}
    COMMENT "Embedding ${ARG_INPUT} as ${ARG_NAMESPACE}::${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
