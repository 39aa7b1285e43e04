// A board's text as the page shows it. Board data is untrusted: it reaches the
// DOM as text only, and nothing in it may make it pass for another text.

// Characters that would make a board's text lie about itself: control
// characters, the bidi controls that reorder what follows them, and the
// invisible ones that make two different names look alike. Each is shown as
// its code point, so "board-real" and "board-real" with a zero-width space
// never look the same.
// These are exactly what the pattern is for, combining marks included.
// eslint-disable-next-line no-control-regex, no-misleading-character-class
const DECEPTIVE = /[\u0000-\u001f\u007f-\u009f\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff9-\ufffb]/g;

function codePoint(c) {
  return `\u2039U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}\u203a`;
}

// A board's text as the page shows it.
export function shownText(text) {
  return String(text ?? "").replace(DECEPTIVE, codePoint);
}

// Board texts shown in the dialog stay on their own line.
export function oneLine(text) {
  return shownText(String(text ?? "").replace(/[\r\n\v\f\u0085\u2028\u2029]+/g, " "));
}
