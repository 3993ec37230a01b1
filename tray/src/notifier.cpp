#include "notifier.hpp"

#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "log_target.hpp"
#include "notify.hpp"
#include <pellmora/log.hpp>
#include <pellmora/thread_safety.hpp>

namespace pellmora_tray::notify {

namespace {

struct Item {
  std::string title;
  std::string text;
  bool critical = false;
};

bool server_takes_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

void show(const Item& item) {
  // The body is markup only on a server that says so; the summary never is.
  const std::string body = server_takes_markup() ? markup_escaped(item.text) : item.text;
  // The program's icon from the icon theme (the package installs it); the
  // urgency tells a critical event apart.
  NotifyNotification* n = notify_notification_new(item.title.c_str(), body.c_str(), std::string(APP_ICON).c_str());
  notify_notification_set_urgency(n, item.critical ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
  notify_notification_set_timeout(n, Notifier::TIMEOUT_MS);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    pellmora::log::warn(LOG_TARGET, "the notification area refused a balloon",
                        {{"error", error != nullptr ? error->message : "unknown"}});
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(n);
}
}  // namespace

struct Notifier::State {
  std::string app_name;
  std::size_t capacity;
  pellmora::Mutex mu;
  std::condition_variable changed;
  std::deque<Item> items PELLMORA_GUARDED_BY(mu);
  bool stopping PELLMORA_GUARDED_BY(mu) = false;
  bool ended PELLMORA_GUARDED_BY(mu) = false;
  std::thread thread;

  void run() {
    bool initialised = false;
    for (;;) {
      Item item;
      {
        pellmora::MutexLock lock(mu);
        lock.wait(changed, [&]() PELLMORA_REQUIRES(mu) { return stopping || !items.empty(); });
        if (stopping) break;
        item = std::move(items.front());
        items.pop_front();
      }
      if (!initialised) initialised = notify_init(app_name.c_str());
      if (initialised) {
        show(item);
      } else {
        pellmora::log::warn(LOG_TARGET, "the notification area refused a balloon",
                            {{"error", "libnotify did not start"}});
      }
    }
    if (initialised) notify_uninit();
    pellmora::MutexLock lock(mu);
    ended = true;
    changed.notify_all();
  }
};

Notifier::Notifier(std::string app_name, std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->app_name = std::move(app_name);
  state_->capacity = capacity == 0 ? 1 : capacity;
  // The thread holds the state, so a thread left behind never reads freed memory.
  state_->thread = std::thread([state = state_] { state->run(); });
}

Notifier::~Notifier() {
  if (!stop(std::chrono::seconds(2)) && state_->thread.joinable()) state_->thread.detach();
}

void Notifier::post(std::string title, std::string text, bool critical) {
  {
    pellmora::MutexLock lock(state_->mu);
    if (state_->stopping) return;
    if (state_->items.size() >= state_->capacity) {
      pellmora::log::warn(LOG_TARGET, "the notification service is not keeping up; dropping the oldest notification",
                          {{"title", state_->items.front().title}});
      state_->items.pop_front();
    }
    state_->items.push_back(Item{std::move(title), std::move(text), critical});
  }
  state_->changed.notify_all();
}

bool Notifier::stop(std::chrono::milliseconds limit) {
  {
    pellmora::MutexLock lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
    if (!lock.wait_for(state_->changed, limit, [&]() PELLMORA_REQUIRES(state_->mu) { return state_->ended; }))
      return false;
  }
  if (state_->thread.joinable()) state_->thread.join();
  return true;
}

}  // namespace pellmora_tray::notify
