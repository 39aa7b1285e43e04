// The URL-opening service's interface, window.__TOLVO_OPENER__, and its link
// handling, installed at document start in the top frame. The shell calls this
// function with the schemes it hands to the desktop (["http", "https", ...]):
// the same list its own check of every address uses.
(schemes) => {
  "use strict";
  if (location.protocol !== "tolvo:" || location.host !== "localhost") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tolvo_shell;
  if (!channel) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const allowed = new Set(schemes.map((scheme) => scheme + ":"));

  function openUrl(url) {
    return channel.postMessage(stringify({ op: "open_url", url: String(url) })).then((reply) => {
      const answer = parse(reply);
      if (answer[0] !== true) throw String(answer[1]);
      return null;
    });
  }

  // Registered on the window at document start, so it runs after every click
  // handler of the page and sees whether one of them cancelled the click.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const link = e.composedPath().find((n) => n instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (err) {
      return;
    }
    if (!allowed.has(url.protocol)) return;
    e.preventDefault();
    openUrl(url.href).catch((err) => console.error("Failed to open link:", err));
  });

  Object.defineProperty(window, "__TOLVO_OPENER__", {
    value: Object.freeze({ openUrl }),
    enumerable: true,
  });
}
