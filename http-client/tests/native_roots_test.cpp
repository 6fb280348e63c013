// The system roots, their one shared load while it runs, and the bundle added to them.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "http-client/native_roots.hpp"
#include "http-client/transport.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"
#include "utils/base64.hpp"
#include "utils/events.hpp"

namespace http_client {
namespace {

using test_support::ScopedVariable;

// Breaks the base64 text into lines of 64 characters, so 136 characters become lines of 64, 64 and
// 8. The bytes are not checked, which lets a test wrap garbage in a well-formed block.
std::string pem_block(const std::string& label, const std::string& der) {
  const std::string text = utils::base64_encode(der);
  std::string block = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < text.size(); i += 64) block += text.substr(i, 64) + "\n";
  return block + "-----END " + label + "-----\n";
}

// Gives the store's certificates as DER in the store's order, so a comparison checks content and
// order together.
std::vector<std::string> ders_of(const RootStore& store) {
  std::vector<std::string> ders;
  for (const auto& anchor : store.anchors()) {
    // With a null pointer i2d_X509 allocates the buffer itself, and the caller has to release it
    // with OPENSSL_free.
    unsigned char* out = nullptr;
    const int length = i2d_X509(anchor.get(), &out);
    ders.emplace_back(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
  }
  return ders;
}

// A stand-in for the system's loader: it counts its calls and, while `hold` is set, keeps the
// first caller until a second one has arrived.
struct FakeLoader {
  // Guards the fields below while loader threads run. Tests touch them without it just where no
  // such thread is alive.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  // Affects the first call alone; later calls return at once.
  bool hold = false;
  // Lets the held call go without a second one, for tests that expect no second call.
  bool release = false;
  platform::SystemRootCertificates answer;
};
// fake_load takes no arguments, so its state has to live at namespace scope. The fixture resets it
// for each test.
FakeLoader fake;

platform::SystemRootCertificates fake_load() {
  std::unique_lock lock(fake.mutex);
  // Numbered under the lock, so exactly one of several concurrent callers sees 1 and may be held.
  const int call = ++fake.calls;
  fake.changed.notify_all();
  if (fake.hold && call == 1) {
    // Waiting gives up the mutex, which is what lets a second caller in. The five-second limit
    // turns a missing second call into a failed check rather than a hang.
    fake.changed.wait_for(lock, std::chrono::seconds(5),
                          [] { return fake.calls >= 2 || fake.release; });
  }
  return fake.answer;
}

class NativeRoots : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so first_ exists and both certificate
  // variables are overridden by the time the fake loader is put in place.
  NativeRoots() {
    fake.calls = 0;
    fake.hold = false;
    fake.release = false;
    fake.answer = {{first_.certificate_der()}, {}, {}};
    previous_ = detail::exchange_system_root_loader(&fake_load);
  }
  // Runs before the members are destroyed, so the earlier loader is back before the variables get
  // their old values again.
  ~NativeRoots() override { detail::exchange_system_root_loader(previous_); }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_.path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  test_support::TempDir dir_;
  test_support::TestCa first_{"First Root"};
  test_support::TestCa second_{"Second Root"};
  // Whether loads are shared depends on these two variables, so values from the environment the
  // tests are started in must not show through.
  ScopedVariable no_file_{"SSL_CERT_FILE", nullptr};
  ScopedVariable no_dir_{"SSL_CERT_DIR", nullptr};
  detail::SystemRootLoader previous_ = nullptr;
};

// The bad certificate stands between two good ones, so the test also shows that loading goes on
// after it. It does not add to the error count, which stays at the loader's own 2.
TEST_F(NativeRoots, LoaderErrorsAreCountedAndUnparsableCertificatesSkipped) {
  fake.answer = {{first_.certificate_der(), "not a certificate", second_.certificate_der()},
                 {"cannot open a", "cannot open b"},
                 {}};
  utils::events::EventCapture capture;
  const RootStore store = load_native_roots();
  EXPECT_EQ(ders_of(store),
            (std::vector<std::string>{first_.certificate_der(), second_.certificate_der()}));
  int warnings = 0;
  for (const auto& event : capture.events()) {
    if (event.message != "encountered errors while loading native root certificates") continue;
    ++warnings;
    EXPECT_EQ(event.target, "ulvan_http_client::native_roots");
    EXPECT_EQ(event.level, utils::events::Level::Warn);
    ASSERT_NE(event.field("native_root_error_count"), nullptr);
    EXPECT_EQ(*event.field("native_root_error_count"), "2");
  }
  // One event covers both errors.
  EXPECT_EQ(warnings, 1);

  // A loader that finds nothing yields an empty store, not a failure.
  fake.answer = {};
  EXPECT_TRUE(load_native_roots().empty());
}

// The answer changes between two calls that follow one another. Were the first result kept, the
// second store would hold first_ and the count would stay at 1.
TEST_F(NativeRoots, AFinishedLoadIsNeverReused) {
  ASSERT_TRUE(root_store_from_env(std::nullopt).has_value());
  fake.answer = {{second_.certificate_der()}, {}, {}};
  auto again = root_store_from_env(std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ders_of(*again), std::vector<std::string>{second_.certificate_der()});
  EXPECT_EQ(fake.calls, 2);
}

TEST_F(NativeRoots, CallersDuringALoadShareIt) {
  fake.hold = true;
  std::thread first([] { EXPECT_TRUE(root_store_from_env(std::nullopt).has_value()); });
  {
    std::unique_lock lock(fake.mutex);
    // The second thread must not start until the first is inside the loader; otherwise there may
    // be no running load to share.
    fake.changed.wait(lock, [] { return fake.calls >= 1; });
  }
  std::thread second([] { EXPECT_TRUE(root_store_from_env(std::nullopt).has_value()); });
  // The second caller now waits for the first load; a load of its own would show as a call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    // Set under the lock so that the held thread cannot test its condition, miss the change and
    // then sleep through the notification.
    const std::lock_guard lock(fake.mutex);
    fake.release = true;
  }
  fake.changed.notify_all();
  second.join();
  first.join();
  // Read without the lock, since both threads have been joined.
  EXPECT_EQ(fake.calls, 1);
}

// The program prepares the transport beside the dialog's start: a client built meanwhile waits
// for that read of the roots, and one built later finds it done.
TEST_F(NativeRoots, ClientBuildsShareTheReadOfAPreparedTransport) {
  // A value of its own, so that no earlier client build of this process left its roots.
  ScopedVariable set_file("SSL_CERT_FILE", (dir_.path() / "prepared.pem").string());
  // Holds the preparation inside the loader, so that the build started below meets a read that is
  // still running.
  fake.hold = true;
  std::thread preparing([] { prepare_transport(); });
  {
    std::unique_lock lock(fake.mutex);
    fake.changed.wait(lock, [] { return fake.calls >= 1; });
  }
  std::thread building([] { EXPECT_TRUE(TransportBuilder().build().has_value()); });
  // The build now waits for the preparation's read; a read of its own would show as a call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    const std::lock_guard lock(fake.mutex);
    fake.release = true;
  }
  fake.changed.notify_all();
  building.join();
  preparing.join();
  // Unlike root_store_from_env, which loads afresh once a load has finished, the transport goes on
  // using the roots it has read: the count below stays 1 after a second build.
  EXPECT_TRUE(TransportBuilder().build().has_value());
  EXPECT_EQ(fake.calls, 1);
}

// The reverse of the sharing test: here the first load can finish early only because the second
// caller enters the loader too.
TEST_F(NativeRoots, WithACertificateVariableEveryCallLoadsItself) {
  for (const char* name : {"SSL_CERT_DIR", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(name);
    ScopedVariable set(name, "");
    fake.calls = 0;
    fake.hold = true;  // the first load is let go only by a second, concurrent one
    std::thread first([] { EXPECT_TRUE(root_store_from_env(std::nullopt).has_value()); });
    {
      std::unique_lock lock(fake.mutex);
      fake.changed.wait(lock, [] { return fake.calls >= 1; });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(root_store_from_env(std::nullopt).has_value());
    first.join();
    EXPECT_EQ(fake.calls, 2);
    // A caller that waited for the first load would leave it held for its full five seconds, so a
    // limit of four tells the two behaviours apart with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

// The second half shows that a named bundle which can't be read fails the whole call instead of
// falling back to the system roots.
TEST_F(NativeRoots, TheBundleIsAddedAfterTheSystemRoots) {
  const auto bundle = write("bundle.pem", pem_block("CERTIFICATE", second_.certificate_der()));
  auto store = root_store_from_env(CaSource{"SSL_CERT_FILE", bundle});
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_EQ(ders_of(*store),
            (std::vector<std::string>{first_.certificate_der(), second_.certificate_der()}));

  const auto missing = dir_.path() / "missing.pem";
  auto refused = root_store_from_env(CaSource{"KIV_CODE_CA_CERTIFICATE", missing});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<CustomCaError::ReadCaFile>(refused.error().value()));
}

// The refused block lies between two valid ones, so neither the certificate before it nor the one
// after it rescues the store.
TEST_F(NativeRoots, ACertificateTheTlsLibraryRefusesStopsTheWholeStore) {
  const auto bundle = write("bad.pem", pem_block("CERTIFICATE", second_.certificate_der()) +
                                           pem_block("CERTIFICATE", "garbage bytes") +
                                           pem_block("CERTIFICATE", first_.certificate_der()));
  utils::events::EventCapture capture;
  auto got = root_store_from_env(CaSource{"KIV_CODE_CA_CERTIFICATE", bundle});
  ASSERT_FALSE(got.has_value());
  const auto* refused =
      std::get_if<CustomCaError::RegisterTlsRootCertificate>(&got.error().value());
  ASSERT_NE(refused, nullptr) << got.error().debug();
  // Counts from one and within the bundle alone. The garbage is the bundle's second block; with
  // the system root included it would be 3.
  EXPECT_EQ(refused->certificate_index, 2u);
  EXPECT_TRUE(got.error().display().starts_with("Failed to register certificate #2 from " +
                                                bundle.string() +
                                                " selected by KIV_CODE_CA_CERTIFICATE in "))
      << got.error().display();
  EXPECT_TRUE(got.error().display().ends_with(std::string(ca_bundle_hint)));
  int warnings = 0;
  for (const auto& event : capture.events()) {
    // Selected by field rather than by message, so other warnings don't disturb the count.
    if (event.level == utils::events::Level::Warn && event.field("certificate_index") != nullptr) {
      ++warnings;
      EXPECT_EQ(*event.field("certificate_index"), "2");
    }
  }
  EXPECT_EQ(warnings, 1);
}

// The POSIX loader reads OpenSSL's locations, which the two variables replace.
TEST_F(NativeRoots, TheSystemLoaderReadsTheNamedFileAndHashedDirectory) {
  // The fixture has installed the fake, so the real loader has to be put back before anything is
  // read.
  detail::exchange_system_root_loader(previous_);
  test_support::TestCa third{"Third Root"};
  const auto file = write("roots.pem", first_.certificate_pem() + second_.certificate_pem());
  const auto hashed = dir_.path() / "hashed";
  std::filesystem::create_directory(hashed);
  // The name has the form of OpenSSL's hashed directories, eight hexadecimal digits and a number.
  // The file holds two certificates, and the second repeats one from the roots file to exercise
  // the removal of duplicates.
  std::ofstream(hashed / "0badcafe.0") << third.certificate_pem() << first_.certificate_pem();
  // Not named by a hash, so it is passed over; if it were read, a fourth root would appear below.
  std::ofstream(hashed / "not-hashed.pem") << test_support::TestCa("Other").certificate_pem();

  ScopedVariable set_file("SSL_CERT_FILE", file.string());
  // A colon separates directories. The second one doesn't exist, which costs one counted error but
  // none of the roots found elsewhere.
  ScopedVariable set_dir("SSL_CERT_DIR", hashed.string() + ":" + (dir_.path() / "gone").string());
  utils::events::EventCapture capture;
  const RootStore store = load_native_roots();
  // The file first, then the directory; a root found twice counts once.
  EXPECT_EQ(ders_of(store),
            (std::vector<std::string>{first_.certificate_der(), second_.certificate_der(),
                                      third.certificate_der()}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("native_root_error_count"), "1");  // the missing directory
  detail::exchange_system_root_loader(&fake_load);
}

}  // namespace
}  // namespace http_client
