/*
 * Collects root certificates into a RootStore, the system's first and then those of an optional
 * custom bundle. root_store_from_env is the entry point; callers that overlap share one load of
 * the system roots unless the environment overrides their location. It copies the shared store
 * before adding to it, so a custom bundle stays with its caller. A system certificate that cannot
 * be parsed is skipped, while one in the bundle fails the call.
 */
#include "http-client/native_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/environment.hpp"
#include "utils/events.hpp"

namespace http_client {

namespace {

std::atomic<detail::SystemRootLoader> system_root_loader{&platform::load_system_root_certificates};

// One load of the system roots, shared by the callers that asked while it ran.
struct SharedNativeRoots {
  std::once_flag filled;
  // Set after store is filled; from then on current_load() starts a new load instead of joining
  // this one.
  std::atomic<bool> completed{false};
  std::shared_ptr<const RootStore> store;
};

std::mutex native_roots_mutex;
// Weak, so the slot alone does not keep a finished store in memory.
std::weak_ptr<SharedNativeRoots> native_roots_slot;

std::shared_ptr<SharedNativeRoots> current_load() {
  const std::lock_guard lock(native_roots_mutex);
  // If B asks while A's load runs, both share it; C, asking after it finished, gets a fresh object
  // and so reads the system roots again.
  if (auto shared = native_roots_slot.lock(); shared && !shared->completed.load()) return shared;
  auto fresh = std::make_shared<SharedNativeRoots>();
  native_roots_slot = fresh;
  return fresh;
}

}  // namespace

std::expected<void, TlsError> RootStore::add_der(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(der.size()));
  // d2i_X509 moves data past the bytes it consumed, so comparing it with the end refuses a
  // certificate followed by extra bytes.
  const bool whole =
      certificate != nullptr && data == reinterpret_cast<const unsigned char*>(der.end());
  // Empties this thread's OpenSSL error queue, so a failed parse is not reported by a later,
  // unrelated call.
  ERR_clear_error();
  if (!whole) {
    X509_free(certificate);
    return std::unexpected(TlsError(TlsError::Kind::Configuration));
  }
  anchors_.emplace_back(certificate, &X509_free);
  return {};
}

// The caller owns the result and frees it with X509_STORE_free; null means the allocation failed.
// The store takes its own reference to each certificate.
X509_STORE* RootStore::to_x509_store() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  for (const auto& anchor : anchors_) X509_STORE_add_cert(store, anchor.get());
  // A certificate listed twice is refused as a duplicate, which changes nothing.
  ERR_clear_error();
  return store;
}

RootStore load_native_roots() {
  const platform::SystemRootCertificates loaded = system_root_loader.load()();
  if (!loaded.errors.empty()) {
    utils::events::emit("ulvan_http_client::native_roots", utils::events::Level::Warn,
                        "encountered errors while loading native root certificates",
                        {{"native_root_error_count", std::to_string(loaded.errors.size())}});
  }
  RootStore store;
  // The two lists are paired by index, so parsed entries are used only when the sizes agree. A
  // null entry falls back to its DER bytes.
  const bool parsed = loaded.parsed.size() == loaded.certificates.size();
  for (std::size_t i = 0; i < loaded.certificates.size(); ++i) {
    if (parsed && loaded.parsed[i]) {
      store.add_parsed(loaded.parsed[i]);
    } else {
      // One the TLS library cannot parse is left out; the rest still count.
      (void)store.add_der(loaded.certificates[i]);
    }
  }
  return store;
}

std::expected<RootStore, CustomCaError> root_store_from_env(const std::optional<CaSource>& source) {
  RootStore store;
  if (platform::get_environment_variable("SSL_CERT_FILE") ||
      platform::get_environment_variable("SSL_CERT_DIR")) {
    store = load_native_roots();
  } else {
    const std::shared_ptr<SharedNativeRoots> shared = current_load();
    // Overlapping callers wait here until the first has filled store. If the load throws, the flag
    // stays unset and the next caller tries again.
    std::call_once(shared->filled, [&] {
      shared->store = std::make_shared<const RootStore>(load_native_roots());
      shared->completed.store(true);
    });
    store = *shared->store;
  }
  if (!source) return store;

  auto certificates = load_custom_ca_bundle(*source);
  if (!certificates) return std::unexpected(std::move(certificates.error()));
  for (std::size_t i = 0; i < certificates->size(); ++i) {
    auto added = store.add_der((*certificates)[i]);
    if (!added) {
      utils::events::emit("ulvan_http_client::custom_ca", utils::events::Level::Warn,
                          "failed to register CA certificate in the OpenSSL root store",
                          {{"source_env", std::string(source->source_env)},
                           {"ca_path", source->path.string()},
                           {"certificate_index", std::to_string(i + 1)},
                           {"error", added.error().display()}});
      // Returns at the first failure, dropping the partly filled store; a failure at i = 0 is
      // reported as certificate 1.
      return std::unexpected(CustomCaError(CustomCaError::RegisterTlsRootCertificate{
          source->source_env, source->path, i + 1, added.error()}));
    }
  }
  return store;
}

namespace detail {
// Returns the previous loader so the caller can put it back. A load that has already fetched its
// loader is unaffected.
SystemRootLoader exchange_system_root_loader(SystemRootLoader loader) {
  return system_root_loader.exchange(loader);
}
}  // namespace detail

}  // namespace http_client
