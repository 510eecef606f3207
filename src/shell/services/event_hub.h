#pragma once

// The event service's listeners: which page callback hears which event. Main thread only.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window/page.h"

namespace ombrelan::shell {

// Event names the page may use: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

class EventHub {
 public:
  // Bounds what one page can register, so a runaway page cannot grow the host without limit.
  static constexpr size_t kMaxListenersPerPage = 4096;

  // Registers the page's callback for `event`; the id the page uses to stop listening, or nullopt
  // when the page has too many listeners. `target_label` limits the listener to events sent to that
  // window with emit_to (empty: any).
  std::optional<std::uint64_t> listen(std::string event, std::string target_label, const std::shared_ptr<Page>& page,
                                      std::uint32_t callback);
  void unlisten(std::string_view event, std::uint64_t id);

  // Delivers {event, id, payload} to every listener of `event` (emit), or only to those of the
  // window `target_label` (emit_to).
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  void emit_to(std::string_view target_label, std::string_view event, const nlohmann::ordered_json& payload);

  // Drops every listener of `page` (the page was reloaded or left: its callbacks are gone).
  void forget_page(const Page* page);

  size_t size() const { return listeners_.size(); }

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::string target_label;
    std::weak_ptr<Page> page;
    const Page* page_key;
    std::uint32_t callback;
  };
  void deliver(std::string_view event, const nlohmann::ordered_json& payload, std::optional<std::string_view> target);

  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace ombrelan::shell
