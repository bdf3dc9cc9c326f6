// The built-in sample state of the browser preview (the front end opened outside the application).
import { defaultSnapshot } from "./checks.js";

export function previewSnapshot({ theme = null, materialOff = false } = {}) {
  const snapshot = defaultSnapshot();
  return {
    ...snapshot,
    settings: {
      ...snapshot.settings,
      theme: theme ?? "fog",
      material: !materialOff,
      hotkey: "Alt+Space",
      termsAcceptedVersion: 1,
      termsAcceptedAt: "preview",
      setupProfile: "balanced",
    },
    version: "preview",
  };
}
