# The test sources that the Windows build compiles and runs under Wine. The others still use
# POSIX calls directly or through the parts of the test support that have no Windows form yet.
set(KIV_WINDOWS_TESTS
  http-client/tests/curl_features_test.cpp
  platform/tests/error_test.cpp
  platform/tests/files_test.cpp
  platform/tests/named_pipe_test.cpp
  platform/tests/pipe_stream_test.cpp
  platform/tests/process_test.cpp
  platform/tests/registry_test.cpp
  platform/tests/sockets_test.cpp
  platform/tests/system_test.cpp
  platform/tests/trust_signed_programs_itest.cpp
  platform/tests/volumes_test.cpp
  platform/tests/winhttp_test.cpp
  http-client/tests/windows_proxy_tunnel_itest.cpp
  product-catalog/tests/catalog_test.cpp
  product-catalog/tests/profile_digest_test.cpp
  product-catalog/tests/reading_test.cpp
  utils/tests/ascii_test.cpp
  utils/tests/base64_test.cpp
  utils/tests/events_test.cpp
  utils/tests/json_reader_test.cpp
  utils/tests/json_writer_test.cpp
  utils/tests/utf_test.cpp
  utils/toml/tests/toml_corpus_test.cpp
  utils/toml/tests/toml_test.cpp
  utils/url/tests/url_corpus_test.cpp
  utils/url/tests/url_test.cpp
  release-setup/dialog/tests/dialog_process_test.cpp
  release-setup/tests/consent_test.cpp
  release-setup/tests/install_lock_test.cpp
  release-setup/tests/stale_files_test.cpp
  release-versions/tests/install_flavours_test.cpp
  release-versions/tests/release_version_test.cpp
)
set(KIV_WINDOWS_TESTS_REGEX "")
foreach(test ${KIV_WINDOWS_TESTS})
  string(REPLACE "." "\\." escaped "${test}")
  list(APPEND regex_parts "/${escaped}$")
endforeach()
list(JOIN regex_parts "|" KIV_WINDOWS_TESTS_REGEX)
unset(regex_parts)
