/*
 * Keeps a flat list of listeners and matches them by event name, target label and page. Pages are
 * held weakly, so a listener never keeps its page alive. The raw `page_key` lets `forget_page` and
 * the per-page count work even after the page is gone. Listener ids come from one counter shared
 * by all pages.
 */
#include "shell/services/event_hub.h"

#include <algorithm>

namespace ombrelan::shell {

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::optional<std::uint64_t> EventHub::listen(std::string event, std::string target_label,
                                              const std::shared_ptr<Page>& page, std::uint32_t callback) {
  // Listeners of pages that no longer exist are pruned first, so they do not count toward the new
  // page's limit.
  std::erase_if(listeners_, [](const Listener& l) { return l.page.expired(); });
  auto mine = std::ranges::count(listeners_, page.get(), &Listener::page_key);
  if (static_cast<size_t>(mine) >= kMaxListenersPerPage) return std::nullopt;
  // The counter is never reset, so an id is not reused within a run.
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(target_label), page, page.get(), callback});
  return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t id) {
  // Erasing with no match does nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) { deliver(event, payload, std::nullopt); }

void EventHub::emit_to(std::string_view target_label, std::string_view event, const nlohmann::ordered_json& payload) {
  deliver(event, payload, target_label);
}

void EventHub::forget_page(const Page* page) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.page_key == page; });
}

void EventHub::deliver(std::string_view event, const nlohmann::ordered_json& payload, std::optional<std::string_view> target) {
  // Copy first: a callback never runs synchronously here, but keep delivery independent of the list.
  std::vector<Listener> matching;
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    // A targeted emit reaches a listener whose target equals the label. It also reaches an
    // untargeted listener whose page's window has that label. For example, emit_to("main") skips a
    // listener on "main" whose target is "other".
    if (target && l.target_label != *target) {
      auto page = l.page.lock();
      if (!l.target_label.empty() || !page || page->window_label() != *target) continue;
    }
    matching.push_back(l);
  }
  for (const auto& l : matching) {
    // A page that has died between matching and delivery is skipped.
    if (auto page = l.page.lock()) {
      page->run_callback(l.callback, {{"event", event}, {"id", l.id}, {"payload", payload}});
    }
  }
}

}  // namespace ombrelan::shell
