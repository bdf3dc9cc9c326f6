// What the update control and the update notice say, from the update record of the snapshot.

const NOTES_LIMIT = 240;
const NOTES_CUT = 237;

function formatSize(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return null;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} bytes`;
}

function shortNotes(notes) {
  if (typeof notes !== "string") return "";
  const single = notes.replace(/\s+/g, " ").trim();
  return single.length > NOTES_LIMIT ? `${single.slice(0, NOTES_CUT)}…` : single;
}

const wholePercent = (status) =>
  typeof status.percent === "number" && Number.isFinite(status.percent) ? Math.floor(status.percent) : null;

// The reason a restart must wait, or null.
export function restartBlockedReason(update, { dirty = false, anyPending = false } = {}) {
  if (update.restartBlockedReason) return update.restartBlockedReason;
  if (dirty) return "Save or discard your edits before restarting.";
  if (anyPending) return "Wait for the current action to finish.";
  return null;
}

export function updateStatusLine(status) {
  switch (status.state) {
    case "checking":
      return "Checking for updates…";
    case "available":
      return `Murmlet ${status.version} is available.`;
    case "downloading": {
      const percent = wholePercent(status);
      return percent === null ? "Downloading update…" : `Downloading update · ${percent}%`;
    }
    case "ready":
      return `Murmlet ${status.version} is ready.`;
    case "error":
      return status.message;
    default:
      return "Updates are checked automatically.";
  }
}

// context: { dirty, anyPending, native, updateBusy }
export function updateTexts(update, context = {}) {
  const status = update.status ?? { state: "idle" };
  const installing = Boolean(update.installing);
  const blocked = restartBlockedReason(update, context);
  const percent = status.state === "downloading" ? wholePercent(status) : null;

  let button;
  if (installing) button = "Restarting…";
  else {
    button = {
      idle: "",
      checking: "Checking…",
      available: "Update available",
      downloading: percent === null ? "Downloading…" : `Downloading… ${percent}%`,
      ready: "Restart to update",
      error: "Update failed · Retry",
    }[status.state] ?? "";
  }

  let help = "";
  if (installing) help = "Restarting to finish updating Murmlet.";
  else if (status.state === "checking") help = "Checking for a new version of Murmlet.";
  else if (status.state === "available") {
    const size = formatSize(status.size);
    const notes = shortNotes(status.notes);
    help = `Murmlet ${status.version}${size ? ` · ${size}` : ""}.`;
    if (notes) help += ` ${notes}`;
    help += " Click to download. Nothing changes until you restart.";
  } else if (status.state === "downloading") help = "Keep working. You'll be asked to restart when it's ready.";
  else if (status.state === "ready") {
    help = "Click to restart and finish updating. Save any edits first.";
    if (blocked) help += ` ${blocked}`;
  } else if (status.state === "error") help = `${status.message} Click to check for updates again.`;

  let action = null;
  if (installing) action = { id: "restart", label: "Restarting…" };
  else if (status.state === "available") action = { id: "download", label: "Download update" };
  else if (status.state === "ready") action = { id: "restart", label: "Restart to update" };

  const disabled =
    !context.native ||
    installing ||
    status.state === "checking" ||
    status.state === "downloading" ||
    Boolean(context.updateBusy) ||
    (status.state === "ready" && Boolean(blocked));

  let notice = null;
  if (!update.noticeDismissed) {
    if (installing) notice = "Restarting to update…";
    else if (["available", "downloading", "ready"].includes(status.state)) notice = updateStatusLine(status);
  }

  return { status: updateStatusLine(status), button, help, action, disabled, blocked, notice };
}
