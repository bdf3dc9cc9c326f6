// The decisions of the cursor status mark and the permission helper, from the snapshot and the
// permission status record. A plain module, so that it runs under test as it runs in the page.

export const STALE_HINT_DELAY_MS = 6000;

// { kind, label }: kind "busy", "done", "failed" or "level".
export function cursorStatus(snapshot) {
  const current = snapshot.state;
  if (current === "error" || (current === "idle" && snapshot.error)) return { kind: "failed", label: "Dictation needs attention" };
  if (current === "idle") return { kind: "done", label: "Dictation ready" };
  if (current === "loading") return { kind: "busy", label: "Preparing dictation" };
  if (current === "finishing" || current === "cleaning") return { kind: "busy", label: "Finishing dictation" };
  return { kind: "level", label: "Listening" };
}

// The level dot's radius for a displayed level between 0 and 1.
export const levelDotRadius = (shown) => 3 + 3 * shown;

// "unknown" before the first status, "granted", "assisting" or "needed".
export function permissionDisplayState(status) {
  if (!status) return "unknown";
  if (status.required === false || status.granted === true) return "granted";
  if (status.assistantOpen === true) return "assisting";
  return "needed";
}

// Whether the application icon to drag into the desktop's settings is shown: as the status says, and
// before the first status for every kind but the microphone, whose list takes no dragged icon.
export function showsAppIcon(status, kind) {
  if (!status) return kind !== "microphone";
  return status.draggable !== false;
}

// Whether the stale hint and "Reset and ask again" show, once the view has been open for
// STALE_HINT_DELAY_MS (`delayPassed`): only where a reset can help.
export function showsStaleHint(status, delayPassed) {
  return delayPassed && Boolean(status?.canReset) && permissionDisplayState(status) !== "granted";
}
