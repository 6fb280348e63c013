#pragma once
// Structured events: a target, a level, a message and named fields. The program installs no
// receiver, so its events are dropped; tests install a capturing one.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::events {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  std::string target;
  Level level = Level::Info;
  std::string message;
  std::vector<Field> fields;
  friend bool operator==(const Event&, const Event&) = default;

  // The value of the field `name`, or nothing.
  const std::string* field(std::string_view name) const;
};

using Receiver = std::function<void(const Event&)>;

// Installs `receiver` (empty to drop events again) and gives the one it replaced.
std::shared_ptr<const Receiver> set_receiver(std::shared_ptr<const Receiver> receiver);

// Whether a receiver is installed, so that callers can skip building an event nobody reads.
bool enabled();

// Hands the event to the installed receiver, from the emitting thread; dropped without one.
void emit(Event event);
void emit(std::string_view target, Level level, std::string_view message,
          std::vector<Field> fields = {});

// Records every event while it lives; the receiver before it comes back afterwards.
class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::vector<Event> events() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<Event> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<const Receiver> previous_;
};

}  // namespace utils::events
