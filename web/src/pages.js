// The pages of the main window and what a window's address asks for.

export const PAGES = [
  { id: "dictation", label: "Dictation" },
  { id: "meetings", label: "Meetings" },
  { id: "microphone", label: "Microphone" },
  { id: "shortcuts", label: "Shortcuts" },
  { id: "vocabulary", label: "Vocabulary" },
  { id: "appearance", label: "Appearance" },
  { id: "setup", label: "Models" },
  { id: "about", label: "About" },
  { id: "report", label: "Feedback" },
];

export const PAGE_IDS = PAGES.map((page) => page.id);
export const isPageId = (id) => typeof id === "string" && PAGE_IDS.includes(id);
export const pageLabel = (id) => PAGES.find((page) => page.id === id)?.label ?? "Dictation";

export const VIEWS = ["overlay", "cursor", "permission"];
export const PERMISSION_KINDS = ["microphone", "accessibility", "system_audio"];

export function readQuery(search) {
  const query = new URLSearchParams(search);
  const view = query.get("view");
  const page = query.get("page");
  const kind = query.get("kind");
  return {
    view: VIEWS.includes(view) ? view : null,
    page: isPageId(page) ? page : "dictation",
    presentation: query.get("presentation") === "menubar" ? "menubar" : null,
    kind: PERMISSION_KINDS.includes(kind) ? kind : "accessibility",
    previewTheme: query.get("theme") === "slate" ? "slate" : null,
    previewMaterialOff: query.get("material") === "off",
  };
}

// The navigation's groups: Feedback sits in the first group outside macOS, else in Settings.
export function navigationGroups(platform) {
  const first = ["dictation", "meetings"];
  const settings = ["microphone", "shortcuts", "vocabulary", "appearance", "setup", "about"];
  if (platform === "macos") settings.push("report");
  else first.push("report");
  const item = (id) => PAGES.find((page) => page.id === id);
  return [
    { label: null, pages: first.map(item) },
    { label: "Settings", pages: settings.map(item) },
  ];
}

// The status text of the title area.
export function titleStatus(snapshot, { ready, native }) {
  if (!native) return "Browser preview";
  if (!ready && snapshot.state === "idle" && !snapshot.meetingRecording) return "";
  if (snapshot.meetingRecording) return "Meeting recording";
  const progress = snapshot.recognitionProgress;
  const seconds = progress ? `${Math.floor(progress.elapsedMs / 1000)}s` : "";
  if (progress?.stage === "loading") {
    return snapshot.state === "finishing" ? `Loading speech model · ${seconds}` : `Recording · loading model ${seconds}`;
  }
  if (progress?.stage === "recovering") return `Recovering dictation · ${seconds}`;
  return (
    {
      idle: "Idle",
      loading: "Preparing…",
      listening: "Listening",
      finishing: "Finishing…",
      cleaning: "Cleaning up text…",
      error: "Needs attention",
    }[snapshot.state] ?? "Idle"
  );
}

export const CURRENT_TERMS_VERSION = 1;

export function termsAccepted(settings) {
  return (
    settings.termsAcceptedVersion >= CURRENT_TERMS_VERSION &&
    typeof settings.termsAcceptedAt === "string" &&
    settings.termsAcceptedAt.trim() !== ""
  );
}

export function restartNotice(platform) {
  return "Quit Murmlet from its tray menu, then open it again.";
}
