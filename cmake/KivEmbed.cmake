# kiv_embed_text(<target> NAMESPACE <ns> NAME <symbol> (INPUT <file> | PARTS <part>...)
#                [JOINED <file>] [CONFIGURE] [UTF16LE_BASE64]
#                [DIALOG_PROFILE <profile.json> DIALOG_LABELS <labels.json>])
# Compiles the text of <file> into <target> as `const std::string_view ns::symbol`.
# PARTS joins files in their order into that text: a part <file> as it is, a part
# <variable>=<file> as the script's assignment of a .cs file (a verbatim here-string) or a
# .json table to $<variable>. JOINED also writes the joined text to <file> at build time.
# CONFIGURE substitutes @VAR@ build settings (the host names) first; UTF16LE_BASE64 stores
# the UTF-8 text as one line of base64 over its UTF-16LE encoding. DIALOG_PROFILE and
# DIALOG_LABELS write the dialog's display configuration, built from the configured profile
# and the consent texts, into the text's configuration marker.
function(kiv_configure_text input out_var)
  get_filename_component(file_name ${input} NAME)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/configured/${file_name})
  # file(CONFIGURE) keeps the text byte for byte; configure_file would add a final LF.
  file(READ ${input} content)
  file(CONFIGURE OUTPUT ${configured} CONTENT "${content}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  set(${out_var} ${configured} PARENT_SCOPE)
endfunction()

function(kiv_embed_text target)
  cmake_parse_arguments(ARG "CONFIGURE;UTF16LE_BASE64"
                        "NAMESPACE;NAME;INPUT;JOINED;DIALOG_PROFILE;DIALOG_LABELS" "PARTS" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_NAME}.cpp)
  set(flags)
  set(extra_inputs)
  set(outputs ${output})
  if(ARG_PARTS)
    foreach(part IN LISTS ARG_PARTS)
      if(part MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
        get_filename_component(path ${CMAKE_MATCH_2} ABSOLUTE)
        list(APPEND flags --value ${CMAKE_MATCH_1} ${path})
      else()
        get_filename_component(path ${part} ABSOLUTE)
        list(APPEND flags --part ${path})
      endif()
      list(APPEND extra_inputs ${path})
    endforeach()
  else()
    get_filename_component(input ${ARG_INPUT} ABSOLUTE)
    if(ARG_CONFIGURE)
      kiv_configure_text(${input} input)
    endif()
    list(APPEND flags --input ${input})
    list(APPEND extra_inputs ${input})
  endif()
  if(ARG_JOINED)
    list(APPEND flags --joined ${ARG_JOINED})
    list(APPEND outputs ${ARG_JOINED})
  endif()
  if(ARG_UTF16LE_BASE64)
    list(APPEND flags --utf16le-base64)
  endif()
  if(ARG_DIALOG_PROFILE)
    get_filename_component(profile ${ARG_DIALOG_PROFILE} ABSOLUTE)
    get_filename_component(labels ${ARG_DIALOG_LABELS} ABSOLUTE)
    kiv_configure_text(${profile} profile)
    list(APPEND flags --dialog-config ${profile} ${labels})
    list(APPEND extra_inputs ${profile} ${labels})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND kiv_embed --output ${output} --namespace "${ARG_NAMESPACE}" --name ${ARG_NAME}
            ${flags}
    DEPENDS kiv_embed ${extra_inputs}
    COMMENT "Embedding ${ARG_INPUT}${ARG_JOINED} as ${ARG_NAMESPACE}::${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
