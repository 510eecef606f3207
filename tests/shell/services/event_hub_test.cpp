/*
 * Tests the hub that routes named events to callbacks in pages. A listener is registered with an
 * event name, an optional target window label, a page and a callback id; emit reaches every
 * listener of the event, emit_to only those matching the window, and each delivery calls the
 * page's run_callback with the callback id and a payload holding the event, the listener id and
 * the data. RecordingPage implements Page by recording those calls instead of running script, and
 * has no window or view.
 */
#include "shell/services/event_hub.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace ombrelan::shell {
namespace {

class RecordingPage final : public Page {
 public:
  explicit RecordingPage(std::string label) : label_(std::move(label)) {}
  const std::string& window_label() const override { return label_; }
  std::string url() const override { return "ombrelan://localhost/"; }
  bool is_app_page() const override { return true; }
  void run_callback(std::uint32_t id, nlohmann::ordered_json payload) override { calls.emplace_back(id, std::move(payload)); }
  GtkWindow* gtk_window() override { return nullptr; }
  WebKitWebView* web_view() override { return nullptr; }

  std::vector<std::pair<std::uint32_t, nlohmann::ordered_json>> calls;

 private:
  std::string label_;
};

TEST(EventHub, DeliversToListenersOfTheEventAndTheTargetWindow) {
  EventHub hub;
  auto main = std::make_shared<RecordingPage>("main");
  auto other = std::make_shared<RecordingPage>("other");
  // An empty target accepts emits to any window; listen returns the listener's id, which the
  // payload carries and unlisten needs.
  auto link_id = hub.listen("deep-link://new-url", "", main, 7);
  hub.listen("deep-link://new-url", "", other, 3);
  hub.listen("unrelated", "", main, 8);
  hub.listen("ping", "other", main, 9);  // only what is sent to the window "other"
  ASSERT_TRUE(link_id);

  hub.emit("deep-link://new-url", {"ombrelan://x"});
  ASSERT_EQ(main->calls.size(), 1u);
  EXPECT_EQ(main->calls[0].first, 7u);
  EXPECT_EQ(main->calls[0].second,
            (nlohmann::ordered_json{{"event", "deep-link://new-url"}, {"id", *link_id}, {"payload", {"ombrelan://x"}}}));
  EXPECT_EQ(other->calls.size(), 1u);

  // With an empty target the page's own label decides, so this reaches only main; the ping below
  // reaches the listener on main because its target is "other", so a set target overrides the page
  // label.
  hub.emit_to("main", "deep-link://new-url", 1);
  EXPECT_EQ(main->calls.size(), 2u);
  EXPECT_EQ(other->calls.size(), 1u);
  hub.emit_to("other", "ping", 2);
  EXPECT_EQ(main->calls.back().first, 9u);

  hub.unlisten("deep-link://new-url", *link_id);
  hub.unlisten("unrelated", *link_id);  // an id belongs to its event only
  // Only the other page's listener for this event remains, so main stays at 3 calls while other
  // reaches 2.
  hub.emit("deep-link://new-url", nullptr);
  EXPECT_EQ(main->calls.size(), 3u);
  EXPECT_EQ(other->calls.size(), 2u);
}

TEST(EventHub, ForgetsPagesThatReloadOrGoAwayAndBoundsListeners) {
  EventHub hub;
  auto page = std::make_shared<RecordingPage>("main");
  hub.listen("a", "", page, 1);
  // forget_page drops every listener the page holds, as after a reload.
  hub.forget_page(page.get());
  hub.emit("a", nullptr);
  EXPECT_TRUE(page->calls.empty());

  {
    // Once this page is destroyed, emitting must skip its listener; the final size check shows the
    // hub also removed it.
    auto gone = std::make_shared<RecordingPage>("main");
    hub.listen("a", "", gone, 1);
  }
  hub.emit("a", nullptr);  // nothing to reach, nothing breaks
  // The page holds no listeners after forget_page, so exactly the limit of listens succeeds and
  // the next is refused with an empty id.
  for (size_t i = 0; i < EventHub::kMaxListenersPerPage; ++i) ASSERT_TRUE(hub.listen("a", "", page, 1));
  EXPECT_EQ(hub.listen("a", "", page, 1), std::nullopt);
  EXPECT_EQ(hub.size(), EventHub::kMaxListenersPerPage);  // the departed page's listener was swept
}

TEST(EventHub, EventNames) {
  for (const char* good : {"deep-link://new-url", "a_b:C-9/x"}) EXPECT_TRUE(is_valid_event_name(good)) << good;
  // Traced from the cases: letters, digits and '-', '/', ':', '_' are accepted; empty names,
  // spaces, dots, non-ASCII and newlines are refused.
  for (const char* bad : {"", "a b", "a.b", "é", "a\nb"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace ombrelan::shell
