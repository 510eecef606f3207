// The bridge's private script world: the only script that can reach the host's message handler. It
// runs in the top frame of the app's own pages only, takes calls from page_bridge.js and hands back
// the host's replies.
(function () {
  "use strict";
  if (window.top !== window) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrelan;
  if (!handler) return;

  function answer(text) {
    document.dispatchEvent(new CustomEvent("ombrelan:bridge-reply", { detail: text }));
  }

  document.addEventListener("ombrelan:bridge-call", function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    handler.postMessage(detail).then(answer, function (error) {
      var id;
      try {
        id = JSON.parse(detail).id;
      } catch (ignored) {
        return;
      }
      answer(JSON.stringify({ id: id, ok: false, value: String((error && error.message) || error) }));
    });
  });
})();
