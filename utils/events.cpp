#include "utils/events.hpp"

#include <atomic>

namespace utils::events {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const Receiver> receiver;
  std::atomic<bool> installed{false};
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const Field& entry : fields) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

std::shared_ptr<const Receiver> set_receiver(std::shared_ptr<const Receiver> receiver) {
  Slot& s = slot();
  const std::lock_guard lock(s.mutex);
  if (receiver && !*receiver) receiver.reset();
  s.installed.store(receiver != nullptr, std::memory_order_release);
  std::swap(s.receiver, receiver);
  return receiver;
}

bool enabled() {
  return slot().installed.load(std::memory_order_acquire);
}

void emit(Event event) {
  if (!enabled()) return;
  std::shared_ptr<const Receiver> receiver;
  {
    Slot& s = slot();
    const std::lock_guard lock(s.mutex);
    receiver = s.receiver;
  }
  // Called outside the lock, so a receiver may emit or swap receivers itself.
  if (receiver) (*receiver)(event);
}

void emit(std::string_view target, Level level, std::string_view message,
          std::vector<Field> fields) {
  if (!enabled()) return;
  emit(Event{std::string(target), level, std::string(message), std::move(fields)});
}

EventCapture::EventCapture() {
  previous_ = set_receiver(std::make_shared<const Receiver>([shared = shared_](const Event& event) {
    const std::lock_guard lock(shared->mutex);
    shared->events.push_back(event);
  }));
}

EventCapture::~EventCapture() {
  set_receiver(std::move(previous_));
}

std::vector<Event> EventCapture::events() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

}  // namespace utils::events
