// The libcurl the program is linked with has what the transport relies on. A build option that
// libcurl's own build drops without a word (SSPI beside OpenSSL did) shows here first.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string_view>

namespace http_client {
namespace {

TEST(LinkedLibcurl, HasEveryFeatureTheTransportUses) {
  const struct {
    const char* name;
    int bit;
  } required[] = {
      {"TLS", CURL_VERSION_SSL},
      {"HTTP/2", CURL_VERSION_HTTP2},
      {"gzip and deflate", CURL_VERSION_LIBZ},
      {"zstd", CURL_VERSION_ZSTD},
      {"NTLM", CURL_VERSION_NTLM},
      {"Negotiate", CURL_VERSION_SPNEGO},
      {"Kerberos", CURL_VERSION_KERBEROS5},
#ifdef _WIN32
      // Proxy sign-in with the user's logon.
      {"SSPI", CURL_VERSION_SSPI},
#else
      {"GSS-API", CURL_VERSION_GSSAPI},
#endif
  };
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  for (const auto& feature : required) {
    SCOPED_TRACE(feature.name);
    EXPECT_NE(info->features & feature.bit, 0);
  }
}

TEST(LinkedLibcurl, DoesTlsWithOpenSsl) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  // One TLS library only: with a second, the environment (CURL_SSL_BACKEND) could pick it.
  EXPECT_TRUE(std::string_view(info->ssl_version).starts_with("OpenSSL/")) << info->ssl_version;
  EXPECT_EQ(info->features & CURL_VERSION_MULTI_SSL, 0);
}

}  // namespace
}  // namespace http_client
