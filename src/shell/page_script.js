// Injected by the shell into the top frame of every page of the app scheme, before the
// page's own scripts. The key below is made fresh at every launch and lives only in
// this closure: a message without it (from a sub-frame, say) is refused natively.
(function () {
  "use strict";
  var KEY = "@KEY@";
  var LABEL = "@LABEL@";
  var HANDLER = "@HANDLER@";
  var GLOBAL = "@GLOBAL@";
  var DRAG_ATTR = "@DRAG_ATTR@";
  // A canvas document is someone else's page even when our scheme serves it.
  if (window.top !== window || location.protocol !== "@SCHEME@:") return;
  if (location.pathname.indexOf("@CANVAS_PREFIX@") === 0) return;
  if (Object.prototype.hasOwnProperty.call(window, GLOBAL)) return;
  var post = window.webkit.messageHandlers[HANDLER];
  var postMessage = post.postMessage.bind(post);

  var callbacks = new Map();
  var nextId = 1;

  function transformCallback(callback, once) {
    var id = nextId++;
    callbacks.set(id, { callback: callback, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function deliver(id, data) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      entry.callback(data);
    } catch (e) {
      console.error("[shell] event handler failed", e);
    }
  }

  function toBase64(bytes) {
    var view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    var text = "";
    for (var i = 0; i < view.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  // The dialogs and the opener answer only the user's own input. While the engine
  // dispatches a click or key press it marks a navigation started then as the user's; a
  // hidden frame at the input mark tells the shell so before the call arrives. (The
  // clipboard answers the user's paste, which the window sees by itself.)
  // A command that a dialog or an opener follows after its answer (the suggested material
  // folder is made, then the folder dialog opens in it; a reveal that failed falls back to
  // opening the folder) marks the input too, while the click is still being dispatched: the
  // second command's own mark comes after the answer, outside it. The command table marks
  // the same commands (`UserInput::Marked`), and only those may spend the press.
  var NEEDS_INPUT = ["plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url",
    "project_output_open", "project_output_open_dir", "plugin:opener|reveal_item_in_dir",
    "work_poster_open_dir", "work_root_make_suggested"];
  function markInput() {
    var frame = document.createElement("iframe");
    frame.hidden = true;
    frame.src = location.protocol + "//" + location.host + "@INPUT_MARK@";
    (document.body || document.documentElement).appendChild(frame);
    return frame;
  }

  function invoke(cmd, args, options) {
    var mark = NEEDS_INPUT.indexOf(cmd) >= 0 ? markInput() : null;
    var answer = send(cmd, args);
    if (!mark) return answer;
    var drop = function () { mark.remove(); };
    answer.then(drop, drop);
    return answer;
  }

  function send(cmd, args) {
    var message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = JSON.stringify({ k: KEY, c: cmd, a: toBase64(args), b: true });
      } else {
        message = JSON.stringify({ k: KEY, c: cmd, a: args === undefined ? {} : args, b: false });
      }
    } catch (e) {
      return Promise.reject("invalid args for command " + cmd + ": " + e);
    }
    return postMessage(message).then(function (answer) {
      var parsed = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(parsed, "ok")) return parsed.ok;
      throw parsed.err;
    });
  }

  // Answers the page needs for its first screen, asked as the document starts instead of
  // once its scripts have loaded and run; the page takes each one once.
  var early = new Map();
  @EARLY_JSON@.forEach(function (cmd) {
    var answer = invoke(cmd, {});
    // One the page never takes is not an unhandled failure; the taker still sees it.
    answer.catch(function () {});
    early.set(cmd, answer);
  });
  function takeEarly(cmd) {
    var answer = early.get(cmd);
    early.delete(cmd);
    return answer;
  }

  function convertFileSrc(path, scheme) {
    return (scheme || "@ASSET_SCHEME@") + "://localhost/" + encodeURIComponent(path);
  }

  var internals = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    convertFileSrc: convertFileSrc,
    early: takeEarly,
    companion: @COMPANION_JSON@,
    previewBase: @PREVIEW_JSON@,
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: LABEL }),
      currentWebview: Object.freeze({ label: LABEL, windowLabel: LABEL }),
    }),
  };
  Object.defineProperty(internals, "__deliver", { value: deliver });

  // While one of the program's dialogs is up the window makes nothing full screen: the page's
  // request fails, rather than resolving for a window that did not change.
  var dialogsUp = false;
  Object.defineProperty(internals, "__dialogs", { value: function (up) { dialogsUp = !!up; } });
  var requestFullscreen = typeof Element === "function" ? Element.prototype.requestFullscreen : undefined;
  if (requestFullscreen) {
    Element.prototype.requestFullscreen = function () {
      if (dialogsUp) return Promise.reject(new TypeError("对话框开着时页面不能全屏：先关掉对话框"));
      return requestFullscreen.apply(this, arguments);
    };
  }
  Object.defineProperty(window, GLOBAL, { value: Object.freeze(internals), enumerable: false });

  // The window has no system title bar: the page marks its drag area.
  function inDragRegion(target) {
    for (var el = target; el && el.nodeType === 1; el = el.parentElement) {
      var tag = el.tagName;
      if (tag === "BUTTON" || tag === "A" || tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return false;
      if (el.hasAttribute(DRAG_ATTR)) return true;
    }
    return false;
  }
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) invoke("plugin:window|internal_toggle_maximize", { label: LABEL });
    else invoke("plugin:window|start_dragging", { label: LABEL });
  }, true);
})();
