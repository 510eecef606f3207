// Sends link clicks that would open a new window to the system's handler instead.
// The file is one function expression (no trailing semicolon) taking `openUrl(url)`; the shell calls
// it once in every page it shows.
(function installOpenerLinks(openUrl) {
  "use strict";
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName === "A") {
        link = path[i];
        break;
      }
    }
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var protocol;
    try {
      protocol = new URL(link.href).protocol;
    } catch (error) {
      return;
    }
    if (schemes.indexOf(protocol) < 0) return;
    event.preventDefault();
    openUrl(link.href);
  });
})
