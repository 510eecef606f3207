// The page's side of the bridge, run in the top frame of the app's own pages before any script of
// the page. It offers `window.__OMBRELAN__` and passes calls, as JSON text in DOM events, to the
// bridge's private script world (private_bridge.js), the only place that can reach the host.
(function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__OMBRELAN__")) return;

  var CALL = "ombrelan:bridge-call";
  var REPLY = "ombrelan:bridge-reply";
  // Taken now, before any script of the page can replace them.
  var doc = document;
  var dispatchEvent = EventTarget.prototype.dispatchEvent;
  var addEventListener = EventTarget.prototype.addEventListener;
  var Event = CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var calls = new Map();
  var nextCall = 1;
  var callbacks = new Map();
  var nextCallback = 1;

  addEventListener.call(doc, REPLY, function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var reply;
    try {
      reply = parse(detail);
    } catch (error) {
      return;
    }
    var call = calls.get(reply.id);
    if (!call) return;
    calls.delete(reply.id);
    if (reply.ok === true) call.resolve(reply.value);
    else call.reject(reply.value);
  });

  function base64(bytes) {
    var view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    var text = "";
    for (var i = 0; i < view.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  // Calls a host command or a shell service ("plugin:<service>|<command>"). Resolves with the JSON
  // result (null when there is none); rejects with the error text.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        var message = { id: id, cmd: String(cmd) };
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = base64(args);
        else message.args = args === undefined ? {} : args;
        text = stringify(message);
      } catch (error) {
        reject(String((error && error.message) || error));
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject });
      dispatchEvent.call(doc, new Event(CALL, { detail: text }));
    });
  }

  // A number the host can call back with (events, channel messages); `once` drops it after one call.
  function transformCallback(callback, once) {
    var id = nextCallback++;
    callbacks.set(id, { callback: callback, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, payload) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.callback(payload);
  }

  Object.defineProperty(window, "__OMBRELAN__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
