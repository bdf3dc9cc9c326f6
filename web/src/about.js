// The About page's rules without a DOM: the licence notices loaded on demand, and the text face's
// licence found in them.

export const RECOGNITION_TEXT =
  "Dictation runs on this computer. Meeting audio can be transcribed online only when OpenRouter is connected and an online speech model is selected. Originals stay available alongside cleaned text.";
export const NOTICES_FAILED_TEXT = "The notices could not be opened. Please try again.";

// `load` resolves to the notices' Markdown text. The loader asks it once: every later call shares
// the first answer, while a failure is forgotten so that "Try again" asks again.
export function createNoticesLoader(load) {
  let pending = null;
  return function loadNotices() {
    if (!pending) {
      pending = Promise.resolve()
        .then(load)
        .then((text) => {
          if (typeof text !== "string") throw new Error("The notices module has no text.");
          return text;
        })
        .catch((error) => {
          pending = null;
          throw error;
        });
    }
    return pending;
  };
}

// The section of the notices that holds the text face's licence (its heading names the package),
// or null when the notices have none.
export function fontLicenceSection(notices) {
  const start = notices.search(/^## @fontsource-variable\/source-serif-4\b/m);
  if (start < 0) return null;
  const rest = notices.slice(start);
  const next = rest.slice(1).search(/^## /m);
  return (next < 0 ? rest : rest.slice(0, next + 1)).trimEnd();
}
