// The shell's script interface, window.__TOLVO__, installed at document start
// in the top frame before any script of the page. It keeps its own references
// to the message channels and JSON, so that nothing the page does later changes
// how a call travels.
(() => {
  "use strict";
  if (location.protocol !== "tolvo:" || location.host !== "localhost") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const commandChannel = handlers && handlers.tolvo;
  const shellChannel = handlers && handlers.tolvo_shell;
  if (!commandChannel || !shellChannel) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const errorText = (e) => (e && typeof e.message === "string" ? e.message : String(e));

  function unwrap(reply) {
    let answer;
    try {
      answer = parse(reply);
    } catch (e) {
      throw "Malformed answer from the shell";
    }
    if (!Array.isArray(answer) || answer.length !== 2) throw "Malformed answer from the shell";
    if (answer[0] !== true) throw String(answer[1]);
    return answer[1];
  }

  function send(channel, message) {
    let text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return channel.postMessage(text).then(unwrap, (e) => {
      throw errorText(e);
    });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== "string") return Promise.reject("A command name must be a string");
    return send(commandChannel, { cmd, args: args === undefined ? null : args });
  }

  const listeners = new Map();
  let nextId = 1;

  function listen(event, callback) {
    if (typeof event !== "string" || typeof callback !== "function") {
      return Promise.reject("listen needs an event name and a callback");
    }
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) set.delete(id);
    });
  }

  // The payload is parsed when a listener first reads it, once for all of
  // them: a listener that finds the text unchanged (a repeated list) can skip
  // the parse altogether.
  function dispatch(event, payloadText) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return 0;
    const text = typeof payloadText === "string" ? payloadText : "";
    let parsed = false;
    let payload;
    const read = () => {
      if (!parsed) {
        parsed = true;
        try {
          payload = text === "" ? undefined : parse(text);
        } catch (e) {
          payload = undefined;
        }
      }
      return payload;
    };
    for (const [id, callback] of [...set]) {
      const message = { event, id, text };
      Object.defineProperty(message, "payload", { get: read, enumerable: true });
      try {
        callback(message);
      } catch (e) {
        console.error("Event listener failed:", e);
      }
    }
    return set.size;
  }

  const getVersion = () => send(shellChannel, { op: "app_version" });
  const getName = () => send(shellChannel, { op: "app_name" });

  Object.defineProperty(window, "__TOLVO_EVENT__", { value: dispatch });
  Object.defineProperty(window, "__TOLVO__", {
    value: Object.freeze({ invoke, listen, getVersion, getName }),
    enumerable: true,
  });
})();
